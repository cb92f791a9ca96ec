/*
 * Writes the IPv6 and UDP headers before a datagram and reads such a packet back into a
 * ParsedPacket. The reader checks from the outside in: version, captured header, length against
 * the wire, next header, then UDP. It returns at the first failure with the fields read so far, so
 * a NotUdp result still carries both addresses.
 */
#include "Ipv6Udp.h"

#include "NetworkOrder.h"
#include "TransportHeader.h"

#include <algorithm>
#include <cstring>

namespace zentrel::dump {

void writeIpv6UdpHeader(unsigned char* out, const RawEndpoint& source, const RawEndpoint& destination,
    const unsigned char* payload, std::size_t storedSize, std::size_t payloadSize)
{
    // A payload of 65530 bytes would need a length of 65538, which 16 bits cannot hold: 65535 is
    // written, and no checksum is asked for below.
    const std::size_t udpLength = std::min<std::size_t>(udpHeaderSize + payloadSize, 65535);
    unsigned char* ip = out;
    std::memset(ip, 0, ipv6HeaderSize);
    ip[0] = 0x60;  // version 6, traffic class and flow label 0
    put16(ip + 4, static_cast<std::uint32_t>(udpLength));
    ip[6] = protocolUdp;
    ip[7] = 64;
    std::memcpy(ip + 8, source.address6, 16);
    if (destination.ipv6)
        std::memcpy(ip + 24, destination.address6, 16);

    writeUdpHeader(out + ipv6HeaderSize, source, destination, static_cast<std::uint32_t>(udpLength),
        ipv6AddressSum(ip + 8), payload, storedSize == payloadSize && udpHeaderSize + payloadSize <= 65535);
}

ParsedPacket parseIpv6Udp(const unsigned char* ip, std::size_t captured, std::size_t wireSize, bool exactWire)
{
    ParsedPacket r;
    if (captured < 1 || (ip[0] >> 4) != 6) {
        r.problem = PacketProblem::NotIpv4;
        return r;
    }
    if (captured < ipv6HeaderSize) {
        r.problem = PacketProblem::BadIpv6Header;
        return r;
    }
    const std::size_t total = ipv6HeaderSize + get16(ip + 4);
    // A short capture is still acceptable here and ends as Truncated; a packet that was shorter on
    // the wire than its own length field is not.
    if (wireSize < total) {
        r.problem = PacketProblem::BadIpv6Header;
        return r;
    }
    r.source.ipv6 = r.destination.ipv6 = true;
    std::memcpy(r.source.address6, ip + 8, 16);
    std::memcpy(r.destination.address6, ip + 24, 16);
    if (ip[6] != protocolUdp) {
        r.problem = PacketProblem::NotUdp;
        return r;
    }
    // Captured bytes beyond total, such as link padding, must not count as payload.
    if (!readUdpHeader(ip, ipv6HeaderSize, total, std::min(captured, total), wireSize, exactWire, r)) {
        r.problem = PacketProblem::BadUdpHeader;
        return r;
    }
    r.udpChecksum = udpChecksumOf(r, ipv6AddressSum(ip + 8));
    if (r.payloadSize < r.originalPayloadSize)
        r.problem = PacketProblem::Truncated;
    return r;
}

}  // namespace zentrel::dump
