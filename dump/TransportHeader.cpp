/*
 * Builds and parses UDP and TCP headers inside raw packet bytes and handles their checksums. A
 * caller first reduces the IP addresses to a partial sum; protocol number, length, header and
 * payload are added to that, so one routine serves both IP versions. The readers check the lengths
 * before they fill the result, and its payload points into the packet instead of being copied, so
 * the packet bytes must outlive it. udpChecksumOf steps back from that payload pointer to the
 * header, so it needs a result filled by readUdpHeader.
 */
#include "TransportHeader.h"

#include "NetworkOrder.h"

#include <algorithm>

namespace zentrel::dump {

std::uint32_t ipv4AddressSum(std::uint32_t source, std::uint32_t destination)
{
    return (source >> 16) + (source & 0xffff) + (destination >> 16) + (destination & 0xffff);
}

std::uint32_t ipv6AddressSum(const unsigned char* addresses)
{
    return onesComplementAdd(0, addresses, 32);
}

void writeUdpHeader(unsigned char* udp, const RawEndpoint& source, const RawEndpoint& destination,
    std::uint32_t udpLength, std::uint32_t addressSum, const unsigned char* payload, bool checksum)
{
    put16(udp, source.port);
    put16(udp + 2, destination.port);
    put16(udp + 4, udpLength);
    // The field must be zero while the header is summed; without a checksum this zero is also the
    // final value.
    put16(udp + 6, 0);
    if (!checksum)
        return;
    // Pseudo header: addresses, protocol, UDP length (below 2^16: one word for IPv6's 32 bits).
    std::uint32_t sum = addressSum + protocolUdp + udpLength;
    sum = onesComplementAdd(sum, udp, udpHeaderSize);
    // udpLength must be at least 8, or this unsigned difference wraps.
    sum = onesComplementAdd(sum, payload, udpLength - udpHeaderSize);
    const std::uint16_t check = finishChecksum(sum);
    put16(udp + 6, check == 0 ? 0xffff : check);  // 0 would mean "no checksum"
}

bool readUdpHeader(const unsigned char* ip, std::size_t ipHeaderSize, std::size_t total, std::size_t present,
    std::size_t wireSize, bool exactWire, ParsedPacket& r)
{
    if (present < ipHeaderSize + udpHeaderSize)
        return false;
    const unsigned char* udp = ip + ipHeaderSize;
    const std::size_t udpLength = get16(udp + 4);
    if (udpLength < udpHeaderSize || udpLength > total - ipHeaderSize)
        return false;
    r.source.port = static_cast<std::uint16_t>(get16(udp));
    r.destination.port = static_cast<std::uint16_t>(get16(udp + 2));
    r.payload = udp + udpHeaderSize;
    r.originalPayloadSize = udpLength - udpHeaderSize;
    // An IP length smaller than the wire size can understate the payload. With wireSize 1500,
    // total 1000, a 20-byte IP header and udpLength 980, the original size becomes 1472, not 972.
    if (exactWire && wireSize > total && udpLength == total - ipHeaderSize)
        r.originalPayloadSize = wireSize - ipHeaderSize - udpHeaderSize;
    r.payloadSize = std::min(present - ipHeaderSize - udpHeaderSize, r.originalPayloadSize);
    return true;
}

UdpChecksum udpChecksumOf(const ParsedPacket& r, std::uint32_t addressSum)
{
    if (r.payloadSize < r.originalPayloadSize)
        return UdpChecksum::Unchecked;
    const unsigned char* udp = r.payload - udpHeaderSize;
    if (get16(udp + 6) == 0)
        return UdpChecksum::Absent;
    const std::uint32_t udpLength = get16(udp + 4);
    // The stored checksum is summed too, so an intact datagram finishes as 0.
    const std::uint32_t sum = onesComplementAdd(addressSum + protocolUdp + udpLength, udp, udpLength);
    return finishChecksum(sum) == 0 ? UdpChecksum::Good : UdpChecksum::Bad;
}

void writeTcpHeader(unsigned char* tcp, const RawDatagram& segment, std::uint32_t addressSum,
    const unsigned char* payload, std::size_t size)
{
    const auto tcpLength = static_cast<std::uint32_t>(tcpHeaderSize + size);
    std::fill(tcp, tcp + tcpHeaderSize, 0);
    put16(tcp, segment.source.port);
    put16(tcp + 2, segment.destination.port);
    put32(tcp + 4, segment.tcp.sequence);
    put32(tcp + 8, segment.tcp.acknowledgement);
    // Header length in 32-bit words, kept in the upper four bits: 20 / 4 = 5 gives 0x50.
    tcp[12] = (tcpHeaderSize / 4) << 4;
    tcp[13] = segment.tcp.flags;
    put16(tcp + 14, 65535);  // window
    // Pseudo header: addresses, protocol, TCP length; then the header and the payload.
    std::uint32_t sum = onesComplementAdd(addressSum + protocolTcp + tcpLength, tcp, tcpHeaderSize);
    if (size > 0)
        sum = onesComplementAdd(sum, payload, size);
    put16(tcp + 16, finishChecksum(sum));
}

bool readTcpHeader(
    const unsigned char* ip, std::size_t ipHeaderSize, std::size_t total, std::size_t captured, ParsedSegment& segment)
{
    const unsigned char* tcp = ip + ipHeaderSize;
    const std::size_t offset = std::size_t(tcp[12] >> 4) * 4;
    if (offset < tcpHeaderSize || total < ipHeaderSize + offset || captured < ipHeaderSize + offset)
        return false;
    segment.source.port = static_cast<std::uint16_t>(get16(tcp));
    segment.destination.port = static_cast<std::uint16_t>(get16(tcp + 2));
    segment.tcp.sequence = get32(tcp + 4);
    segment.tcp.acknowledgement = get32(tcp + 8);
    segment.tcp.flags = tcp[13];
    const std::size_t payloadSize = total - ipHeaderSize - offset;
    // Captured bytes past total are link padding: with total 40, captured 46 and two 20-byte
    // headers the payload is 0 bytes, not 6.
    const std::size_t present = std::min(captured, total) - ipHeaderSize - offset;
    segment.payload = tcp + offset;
    segment.payloadSize = std::min(present, payloadSize);
    segment.truncated = segment.payloadSize < payloadSize;
    return true;
}

}  // namespace zentrel::dump
