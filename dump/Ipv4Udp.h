#pragma once
// The IPv4 + UDP headers a raw capture wraps each datagram in, and their checksums.
// Errors: parseIpv4Udp returns a problem code; nothing throws.

#include "RawDatagram.h"

#include <cstddef>
#include <cstdint>

namespace zentrel::dump {

constexpr std::size_t ipv4HeaderSize = 20;  // without options
constexpr std::size_t udpHeaderSize = 8;
constexpr std::size_t maxIpv4PacketSize = 65535;
constexpr std::size_t maxUdpPayloadSize = maxIpv4PacketSize - ipv4HeaderSize - udpHeaderSize;  // 65 507

// RFC 1071 ones' complement sum of data, added to sum (not folded, not inverted).
std::uint32_t onesComplementAdd(std::uint32_t sum, const unsigned char* data, std::size_t size);
// Folds and inverts a sum into the 16-bit checksum field value.
std::uint16_t finishChecksum(std::uint32_t sum);

// Writes the 28 header bytes for a UDP datagram whose payload has payloadSize bytes, of which the
// first storedSize are given (storedSize == payloadSize: UDP checksum computed, else 0 = none).
// Lengths above the IPv4 limit are written as the limit. IPv4: no options, TTL 64, DF, id 0.
void writeIpv4UdpHeader(unsigned char* out, const RawEndpoint& source, const RawEndpoint& destination,
    const unsigned char* payload, std::size_t storedSize, std::size_t payloadSize);

enum class PacketProblem {
    None,
    NotIpv4,          // another network protocol or IP version
    BadIpv4Header,    // header length or total length impossible, or header not captured
    BadIpv4Checksum,  // header checksum wrong (fields are still filled in)
    NotUdp,           // IPv4 carrying another protocol
    Fragment,         // one fragment of a larger datagram
    BadUdpHeader,     // UDP length impossible or header not captured
    Truncated,        // the capture holds only part of the payload (fields filled, payload partial)
    UnsupportedLink,  // the file's link layer is not read here
    BadIpv6Header,    // payload length impossible, or header not captured
    TcpSegment,       // IPv4 carrying TCP: a segment of a stream, for the reassembly (decodeCapturedFrame)
    BrokenStream,     // a TCP stream whose bytes are no OSC stream framing (RawCaptureReader)
};

// Another protocol than IPv4 UDP: other traffic in a capture, not damage. A TCP stream that is
// no OSC stream (another protocol over TCP) is such traffic too.
inline bool otherProtocol(PacketProblem problem)
{
    return problem == PacketProblem::NotIpv4 || problem == PacketProblem::NotUdp || problem == PacketProblem::TcpSegment
        || problem == PacketProblem::BrokenStream;
}

// "bad IPv4 header checksum" and the like.
const char* describe(PacketProblem problem);

enum class UdpChecksum {
    Absent,  // 0 in the header: the sender computed none
    Good,
    Bad,
    Unchecked,  // payload not captured whole
};

struct ParsedPacket {
    PacketProblem problem = PacketProblem::None;
    RawEndpoint source;
    RawEndpoint destination;
    const unsigned char* payload = nullptr;
    std::size_t payloadSize = 0;          // bytes of payload present in the capture
    std::size_t originalPayloadSize = 0;  // UDP length minus its header
    UdpChecksum udpChecksum = UdpChecksum::Unchecked;
};

// Reads an IPv4 packet of which captured bytes are present and wireSize bytes were on the link.
// exactWire: the link adds no padding, so a wireSize above the IPv4 total length means a datagram
// longer than the header can say (the writer's cut beyond the IPv4 limit).
ParsedPacket parseIpv4Udp(const unsigned char* packet, std::size_t captured, std::size_t wireSize, bool exactWire);

}  // namespace zentrel::dump
