#pragma once
// Reads a classic pcap file that is still being written, like tail -f: the header and each
// record once they are whole, in constant memory. A file that gets its header only later
// (created empty) is waited for. Notices a file replaced, cut or rewritten (ReadFingerprint).
// pcapng files are not read here (RawCaptureReader reads them whole). TCP streams are
// reassembled as RawCaptureReader does; a segment that completes no packet is a Problem
// of another protocol (PacketProblem::TcpSegment).

#include "RawCaptureReader.h"
#include "ReadFingerprint.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zentrel::dump {

class CaptureFollower {
public:
    enum class Status {
        Datagram,  // as RawCaptureReader
        Problem,   // as RawCaptureReader
        Pending,   // no whole header or record yet: call again later
        Error,     // the file cannot be read on from here; getLastError() says why
    };

    CaptureFollower() = default;
    CaptureFollower(const CaptureFollower&) = delete;
    CaptureFollower& operator=(const CaptureFollower&) = delete;
    ~CaptureFollower();

    bool open(const std::string& path, std::string& error);
    // After Error, Error again.
    Status next(RawCaptureRecord& record);
    // The file is no longer what was read (see ReadFingerprint::changed).
    bool changed() const { return fd >= 0 && seen.changed(fd, path); }
    // Reads again from the start, of the file now at the path when another was put there.
    void rewind();
    const std::string& getLastError() const { return error; }

private:
    void restart();  // from the start of fd
    // True when at least size bytes from the read position are buffered, reading more if needed.
    bool have(std::size_t size);
    bool readHeader();
    std::uint32_t get32(const unsigned char* p) const;
    Status fail(std::string why);

    std::string path;
    int fd = -1;
    std::vector<unsigned char> buffer;
    std::size_t start = 0, end = 0;  // unread bytes: buffer[start, end)
    bool headerRead = false, swapped = false, nanoseconds = false;
    int link = 0;
    std::uint32_t snapLength = 0;
    std::uint64_t number = 0;
    bool failed = false;
    std::string error;
    ReadFingerprint seen;
    TcpReassembly streams;
    TcpReassembly::Packet current;  // the packet the last record points into
};

}  // namespace zentrel::dump
