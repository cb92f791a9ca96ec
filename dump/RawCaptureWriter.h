#pragma once
// Writes received datagrams into a new classic pcap file (libpcap): nanosecond timestamps,
// link type IPv4, each datagram in a synthesised IPv4 + UDP header (a TCP segment in IPv4 + TCP);
// or link type raw IP (LINKTYPE_RAW), each datagram in an IPv4 or, from an IPv6 sender, an IPv6 + UDP header
// (a TCP segment of an IPv6 peer in IPv6 + TCP).
// Errors: bool results; the first failure is kept (getLastError, lastErrno) and later calls do nothing.
// XXX: classic pcap stores seconds as a signed 32-bit number, so times after 2038-01-19 wrap.

#include "RawDatagram.h"

#include <cstddef>
#include <cstdint>
#include <deque>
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

    // Link type raw IP, for datagrams from IPv6 senders as well; IPv4 by default. Before create.
    void useRawIpLink(bool on) { rawIpLink = on; }

    // Creates path as a new file (never opens or truncates an existing one), writes the file header
    // and flushes it, so that a capture without datagrams is a valid file from the start.
    bool create(const std::string& path);
    // Takes over a descriptor open for writing (tests: /dev/full) and writes and flushes the file header.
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
    // Datagrams whose every byte the system has accepted since create.
    std::uint64_t storedCount() const { return stored; }
    // True when the open file has no name left in any folder (it was deleted).
    bool unlinked() const;

    // The file under the stdio stream: write(2) and close(2), counting the bytes the system accepts.
    struct Sink {
        int fd = -1;
        std::uint64_t accepted = 0;
        int err = 0;  // errno of the first failed write or close
    };

private:
    bool start(int fd);
    bool fail(const char* what, int err);
    bool checkStream(const char* what);
    // Counts the datagrams that the bytes accepted so far cover.
    void settle();

    bool rawIpLink = false;
    pcap* handle = nullptr;
    pcap_dumper* dumper = nullptr;
    std::vector<unsigned char> packet;  // headers + payload of the record being written
    std::string error;
    int errorNumber = 0;
    Sink sink;
    std::uint64_t given = 0;                // bytes handed to the stream: header and datagrams
    std::deque<std::uint64_t> pendingEnds;  // where each datagram not yet known stored ends
    std::uint64_t stored = 0;
};

}  // namespace zentrel::dump
