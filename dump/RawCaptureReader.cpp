/*
 * Turns the records of a capture file into datagrams. Each frame passes through
 * decodeCapturedFrame, which finds the IP packet behind the link header and parses it as UDP; TCP
 * segments are set aside and fed to a TcpReassembly, whose finished packets come out of next() in
 * the same record form. Packets waiting in the reassembly are handed out before another record is
 * read. Payload pointers refer to libpcap's frame or to the current packet, so they do not outlast
 * the next read.
 */
#include "RawCaptureReader.h"

#include "Ipv6Tcp.h"
#include "Ipv6Udp.h"
#include "NetworkOrder.h"
#include "TransportHeader.h"

#include <pcap/pcap.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zentrel::dump {
namespace {

std::uint32_t get32le(const unsigned char* p)
{
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
}

constexpr std::uint32_t etherTypeIpv4 = 0x0800;
constexpr std::uint32_t etherTypeIpv6 = 0x86dd;

bool ipEtherType(std::uint32_t type)
{
    return type == etherTypeIpv4 || type == etherTypeIpv6;
}

// Offset of the IP packet within a frame of the link type, or -1 when the frame carries neither IPv4 nor IPv6.
long networkOffset(int link, const unsigned char* frame, std::size_t captured)
{
    switch (link) {
    case DLT_IPV4:
    case DLT_IPV6:
    case DLT_RAW:
        return 0;
    case DLT_EN10MB: {
        // The EtherType follows two 6-byte addresses. Each VLAN tag moves it on by 4 bytes, so the
        // IP packet starts at 14 without tags, at 18 with one and at 22 with two.
        std::size_t at = 12;
        // 802.1Q and 802.1ad tags, up to two
        for (int tags = 0; tags < 2 && captured >= at + 2; ++tags) {
            const std::uint32_t type = get16(frame + at);
            if (type != 0x8100 && type != 0x88a8)
                break;
            at += 4;
        }
        if (captured < at + 2 || !ipEtherType(get16(frame + at)))
            return -1;
        return long(at + 2);
    }
    case DLT_LINUX_SLL:
        // The cooked header is 16 bytes long with the protocol in its last two; the second version
        // below has 20 bytes and the protocol in its first two.
        return captured >= 16 && ipEtherType(get16(frame + 14)) ? 16 : -1;
    case DLT_LINUX_SLL2:
        return captured >= 20 && ipEtherType(get16(frame)) ? 20 : -1;
    default:
        return -1;
    }
}

}  // namespace

bool captureLinkSupported(int link)
{
    return link == DLT_IPV4 || link == DLT_IPV6 || link == DLT_RAW || link == DLT_EN10MB || link == DLT_LINUX_SLL
        || link == DLT_LINUX_SLL2;
}

std::string unsupportedLinkError(int link)
{
    const char* name = pcap_datalink_val_to_name(link);
    return "link type " + std::to_string(link) + (name ? std::string(" (") + name + ")" : std::string())
        + " is not read: IPv4, raw IP, Ethernet or Linux cooked captures only";
}

bool decodeCapturedFrame(
    int link, const unsigned char* frame, std::size_t captured, std::size_t wire, RawCaptureRecord& record)
{
    // The caller has set these two already; they are saved because the reset below clears what an
    // earlier frame left in the record.
    const RawTime time = record.time;
    const std::uint64_t n = record.number;
    record = RawCaptureRecord{};
    record.time = time;
    record.number = n;
    const long at = networkOffset(link, frame, captured);
    if (at < 0) {
        record.problem = PacketProblem::NotIpv4;
        return false;
    }
    const std::size_t offset = static_cast<std::size_t>(at);
    // A wire length not beyond the link header gives 0 instead of wrapping around to a huge
    // unsigned value.
    const std::size_t onWire = wire > offset ? wire - offset : 0;
    // Ethernet pads short frames, so surplus wire bytes mean something there only as padding; with
    // the bare IP link types they belong to the datagram.
    const bool exactWire = link == DLT_IPV4 || link == DLT_IPV6 || link == DLT_RAW;
    // The version nibble picks the parser, not the link type or EtherType, because a raw IP
    // capture can mix both versions.
    const bool six = captured > offset && (frame[offset] >> 4) == 6;
    ParsedPacket p = six ? parseIpv6Udp(frame + offset, captured - offset, onWire, exactWire)
                         : parseIpv4Udp(frame + offset, captured - offset, onWire, exactWire);
    record.problem = p.problem;
    record.source = p.source;
    record.destination = p.destination;
    record.payload = p.payload;
    record.payloadSize = p.payloadSize;
    record.originalPayloadSize = p.originalPayloadSize;
    record.udpChecksum = p.udpChecksum;
    // The protocol field: IPv4's at byte 9, the next header of IPv6 at byte 6.
    const std::size_t protocolAt = six ? 6 : 9;
    // Both parsers report TCP as NotUdp, so the protocol byte is looked at again here, provided it
    // was captured.
    if (p.problem == PacketProblem::NotUdp && captured - offset > protocolAt
        && frame[offset + protocolAt] == protocolTcp) {
        record.problem = PacketProblem::TcpSegment;
        record.payload = frame + offset;
        // The payload becomes the whole IP packet, headers included, since reassembleCaptured
        // parses it again from its first byte. Captured bytes beyond the wire length are left out.
        record.payloadSize = std::min(captured - offset, onWire);
    }
    return p.problem == PacketProblem::None;
}

CaptureFileKind captureFileKind(const void* headBytes, std::size_t size)
{
    if (size < 4)
        return CaptureFileKind::None;
    // The four bytes are read as little-endian whatever the host, then tried in both orders: d4 c3
    // b2 a1 matches directly as 0xa1b2c3d4, a1 b2 c3 d4 after the swap.
    const std::uint32_t magic = get32le(static_cast<const unsigned char*>(headBytes));
    const std::uint32_t swapped = __builtin_bswap32(magic);
    for (std::uint32_t m : {magic, swapped}) {
        if (m == 0xa1b2c3d4)
            return CaptureFileKind::PcapMicroseconds;
        if (m == 0xa1b23c4d)
            return CaptureFileKind::PcapNanoseconds;
    }
    if (magic == 0x0a0d0d0a)  // pcapng section header block: the same in both byte orders
        return CaptureFileKind::PcapNg;
    return CaptureFileKind::None;
}

CaptureFileKind captureFileKind(const std::string& path)
{
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return CaptureFileKind::None;
    unsigned char head[4];
    const std::size_t n = std::fread(head, 1, sizeof head, f);
    std::fclose(f);
    return captureFileKind(head, n);
}

RawCaptureReader::~RawCaptureReader()
{
    close();
}

bool RawCaptureReader::open(const std::string& path)
{
    close();
    char errbuf[PCAP_ERRBUF_SIZE] = "";
    handle = pcap_open_offline_with_tstamp_precision(path.c_str(), PCAP_TSTAMP_PRECISION_NANO, errbuf);
    if (!handle) {
        error = errbuf;
        return false;
    }
    return start();
}

bool RawCaptureReader::open(FILE* file)
{
    close();
    char errbuf[PCAP_ERRBUF_SIZE] = "";
    handle = pcap_fopen_offline_with_tstamp_precision(file, PCAP_TSTAMP_PRECISION_NANO, errbuf);
    if (!handle) {
        // The file was handed over with the call, so it is closed here when libpcap did not take
        // it.
        if (file != stdin)
            std::fclose(file);
        error = errbuf;
        return false;
    }
    return start();
}

// Shared end of both open() calls: resets what the previous file left, above all half-assembled
// streams, which must not continue with segments of another capture. An unsupported link type
// closes the handle again but keeps the error text, as close() does not touch it.
bool RawCaptureReader::start()
{
    error.clear();
    number = 0;
    failed = false;
    streams = TcpReassembly{};
    link = pcap_datalink(handle);
    if (!captureLinkSupported(link)) {
        error = unsupportedLinkError(link);
        close();
        return false;
    }
    return true;
}

void RawCaptureReader::close()
{
    if (handle)
        pcap_close(handle);
    handle = nullptr;
}

bool reassembleCaptured(TcpReassembly& streams, TcpReassembly::Packet& current, RawCaptureRecord& record)
{
    ParsedSegment segment;
    // The payload is an IP packet at this point; an empty one goes to the IPv4 parser, so its
    // first byte is not read.
    const bool six = record.payloadSize > 0 && (record.payload[0] >> 4) == 6;
    if (!(six ? parseIpv6Tcp(record.payload, record.payloadSize, segment)
              : parseIpv4Tcp(record.payload, record.payloadSize, segment))) {
        record.problem = PacketProblem::NotUdp;  // no TCP header to read: other traffic
        record.payload = nullptr;
        record.payloadSize = 0;
        return false;
    }
    const bool good = streams.add(segment, record.time, record.number);
    // Finished packets come before the verdict on the segment: if it completed one, that is
    // returned even when add() reported false.
    if (streams.ready()) {
        takeReassembled(streams, current, record);
        return true;
    }
    // The problem stays TcpSegment when the segment was merely taken in, which tells next() to go
    // on reading.
    record.source = segment.source;
    record.destination = segment.destination;
    record.payload = nullptr;
    record.payloadSize = 0;
    if (!good)
        record.problem = PacketProblem::BrokenStream;
    return false;
}

void takeReassembled(TcpReassembly& streams, TcpReassembly::Packet& current, RawCaptureRecord& record)
{
    // The packet must be stored in current before the record points at its bytes; the following
    // take overwrites it and ends the validity of that payload.
    current = streams.take();
    record = RawCaptureRecord{};
    record.time = current.time;
    record.number = current.number;
    record.source = current.source;
    record.destination = current.destination;
    record.payload = current.bytes.data();
    record.payloadSize = record.originalPayloadSize = current.bytes.size();
    record.tcp = true;
    record.framing = current.framing;
}

RawCaptureReader::Status RawCaptureReader::next(RawCaptureRecord& record)
{
    // One segment can complete several packets. They are drained here one per call, before the
    // file is read further.
    if (streams.ready()) {
        takeReassembled(streams, current, record);
        return Status::Datagram;
    }
    while (true) {
        const Status status = nextRecord(record);
        if (status != Status::Problem || record.problem != PacketProblem::TcpSegment)
            return status;
        // Three outcomes: a completed packet is returned, a broken stream or unreadable TCP header
        // is reported as a problem, and a segment that completed nothing is passed over by another
        // turn of the loop.
        if (reassembleCaptured(streams, current, record))
            return Status::Datagram;
        if (record.problem != PacketProblem::TcpSegment)
            return Status::Problem;
    }
}

RawCaptureReader::Status RawCaptureReader::nextRecord(RawCaptureRecord& record)
{
    // The failed flag turns calls after an Error into End, so a loop that runs until End
    // terminates on a damaged file.
    if (!handle || failed)
        return Status::End;
    pcap_pkthdr* header = nullptr;
    const u_char* frame = nullptr;
    const int rc = pcap_next_ex(handle, &header, &frame);
    if (rc == PCAP_ERROR_BREAK)
        return Status::End;
    if (rc != 1) {
        failed = true;
        error = "after record " + std::to_string(number) + ": " + pcap_geterr(handle);
        return Status::Error;
    }
    // pcap stores unsigned 32-bit seconds, which libpcap hands on sign-extended
    record.time.seconds = std::int64_t(header->ts.tv_sec);
    // A stored 0xffffffff arrives as -1, and adding 4294967296 gives back 4294967295.
    if (record.time.seconds < 0)
        record.time.seconds += std::int64_t(1) << 32;
    // The file was opened with nanosecond precision, so tv_usec holds nanoseconds despite its
    // name.
    record.time.nanoseconds = static_cast<std::uint32_t>(header->ts.tv_usec);
    // Counted for each record read, including the TCP segments that next() passes over, so numbers
    // seen by a caller can have gaps.
    record.number = ++number;
    return decodeCapturedFrame(link, frame, header->caplen, header->len, record) ? Status::Datagram : Status::Problem;
}

}  // namespace zentrel::dump
