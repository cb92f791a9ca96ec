#pragma once
// Writes received datagrams into a new classic pcap file (libpcap): nanosecond timestamps,
// link type IPv4, each datagram in a synthesised IPv4 + UDP header.
// Errors: bool results; the first failure is kept (getLastError, lastErrno) and later calls do nothing.
// XXX: classic pcap stores seconds as a signed 32-bit number, so times after 2038-01-19 wrap.

#include "RawDatagram.h"

#include <cstddef>
#include <string>
#include <vector>

struct pcap;
struct pcap_dumper;

namespace zentrel::dump {

// Used by one thread at a time (the writer side); never on a receive thread.
class RawCaptureWriter {
public:
    RawCaptureWriter();
    RawCaptureWriter(const RawCaptureWriter&) = delete;
    RawCaptureWriter& operator=(const RawCaptureWriter&) = delete;
    ~RawCaptureWriter();  // closes

    // Creates path as a new file (never opens or truncates an existing one) and writes the file header.
    bool create(const std::string& path);
    // Takes over a descriptor open for writing (tests: /dev/full) and writes the file header.
    bool adopt(int fd);

    // Appends one datagram; a payload beyond the IPv4 limit is cut, its length on the wire kept.
    bool write(const RawDatagram& datagram, const unsigned char* payload);
    // Appends every datagram of the batch in its order.
    bool write(const RawBatch& batch);
    // Hands everything written so far to the operating system.
    bool flush();
    // Flushes and closes; true if nothing failed since create. Idempotent.
    bool close();

    bool isOpen() const { return dumper != nullptr; }
    bool good() const { return error.empty(); }
    // "write: No space left on device"; empty while nothing failed.
    const std::string& getLastError() const { return error; }
    // errno of the first failure, 0 if none or not a system error.
    int lastErrno() const { return errorNumber; }

private:
    bool start(int fd);
    bool fail(const char* what, int err);
    bool checkStream(const char* what);

    pcap* handle = nullptr;
    pcap_dumper* dumper = nullptr;
    std::vector<unsigned char> packet;  // headers + payload of the record being written
    std::string error;
    int errorNumber = 0;
};

}  // namespace zentrel::dump
