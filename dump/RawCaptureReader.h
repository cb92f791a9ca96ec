#pragma once
// Reads a pcap file (libpcap, any timestamp precision, read as nanoseconds; seconds unsigned) one record at a time
// in constant memory, yielding each UDP datagram with its time, endpoints and payload, and each
// OSC packet of a TCP stream (TcpReassembly) with the time of the segment that completed it.
// Link layers read: IPv4 (as written by RawCaptureWriter), raw IP, Ethernet, Linux cooked.
// Errors: bool from open and Status::Error from next, with getLastError(); records that are no
// clean IPv4 UDP datagram come back as Status::Problem with their PacketProblem.

#include "Ipv4Udp.h"
#include "RawDatagram.h"
#include "TcpReassembly.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

struct pcap;

namespace zentrel::dump {

enum class CaptureFileKind { None, PcapMicroseconds, PcapNanoseconds, PcapNg };

// Tells a capture file by its first four bytes (either byte order); None for anything else.
CaptureFileKind captureFileKind(const void* head, std::size_t size);
// The same for the file at path; None when it cannot be read.
CaptureFileKind captureFileKind(const std::string& path);

struct RawCaptureRecord {
    std::uint64_t number = 0;  // 1-based record number within the file
    RawTime time;
    PacketProblem problem = PacketProblem::None;
    RawEndpoint source;
    RawEndpoint destination;
    const unsigned char* payload = nullptr;  // valid until the next call of next() or close()
    std::size_t payloadSize = 0;
    std::size_t originalPayloadSize = 0;
    UdpChecksum udpChecksum = UdpChecksum::Unchecked;
    // A packet reassembled from a TCP stream, and the stream's framing; source and destination are the stream's.
    bool tcp = false;
    oscwire::StreamFramer::Framing framing = oscwire::StreamFramer::Framing::unknown;
};

// The link layers read (DLT_ values), and the error for the others.
bool captureLinkSupported(int link);
std::string unsupportedLinkError(int link);

// Fills record from one captured frame of the link type (captured bytes present, wire bytes
// on the link); record's time and number are kept. True for a clean UDP datagram, else
// record.problem says why. A TCP segment is PacketProblem::TcpSegment with its IPv4 or IPv6 packet as payload.
bool decodeCapturedFrame(
    int link, const unsigned char* frame, std::size_t captured, std::size_t wire, RawCaptureRecord& record);

// The TCP side of reading a capture: a record decodeCapturedFrame found a TcpSegment goes to
// streams. True when the segment completed a packet: record then holds the oldest one waiting
// (kept in current). Otherwise record.problem is BrokenStream, NotUdp (no TCP header), or stays
// TcpSegment when the segment completed nothing: other traffic, to be left out.
bool reassembleCaptured(TcpReassembly& streams, TcpReassembly::Packet& current, RawCaptureRecord& record);
// Fills record with the oldest packet streams holds (streams.ready() must hold), kept in current.
void takeReassembled(TcpReassembly& streams, TcpReassembly::Packet& current, RawCaptureRecord& record);

class RawCaptureReader {
public:
    enum class Status {
        Datagram,  // a whole, well-formed IPv4 UDP datagram, or an OSC packet of a TCP stream
        Problem,   // a record that is not one; record.problem says why (fields filled as far as read)
        End,       // end of file
        Error,     // the file is damaged or unreadable from here on; getLastError() says why
    };

    RawCaptureReader() = default;
    RawCaptureReader(const RawCaptureReader&) = delete;
    RawCaptureReader& operator=(const RawCaptureReader&) = delete;
    ~RawCaptureReader();

    bool open(const std::string& path);
    // Takes over file, also when it fails (closed then or by close(), unless it is stdin).
    bool open(FILE* file);
    void close();

    // After Error, End follows.
    Status next(RawCaptureRecord& record);

    bool isOpen() const { return handle != nullptr; }
    // The file's link type (DLT_ value).
    int linkType() const { return link; }
    const std::string& getLastError() const { return error; }

private:
    bool start();
    // One record of the file as it is; TCP segments go to the reassembly.
    Status nextRecord(RawCaptureRecord& record);

    pcap* handle = nullptr;
    int link = 0;
    std::uint64_t number = 0;
    bool failed = false;
    std::string error;
    TcpReassembly streams;
    TcpReassembly::Packet current;  // the packet the last record points into
};

}  // namespace zentrel::dump
