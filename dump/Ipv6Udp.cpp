#include "Ipv6Udp.h"

#include "NetworkOrder.h"

#include <algorithm>
#include <cstring>

namespace zentrel::dump {
namespace {

constexpr unsigned char protocolUdp = 17;

// The UDP pseudo header of IPv6: both addresses, the upper-layer length, the next header.
std::uint32_t pseudoHeaderSum(const unsigned char* addresses, std::uint32_t udpLength)
{
    return onesComplementAdd(0, addresses, 32) + (udpLength >> 16) + (udpLength & 0xffff) + protocolUdp;
}

}  // namespace

void writeIpv6UdpHeader(unsigned char* out, const RawEndpoint& source, const RawEndpoint& destination,
    const unsigned char* payload, std::size_t storedSize, std::size_t payloadSize)
{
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

    unsigned char* udp = out + ipv6HeaderSize;
    put16(udp, source.port);
    put16(udp + 2, destination.port);
    put16(udp + 4, static_cast<std::uint32_t>(udpLength));
    put16(udp + 6, 0);
    if (storedSize == payloadSize && udpHeaderSize + payloadSize <= 65535) {
        std::uint32_t sum = pseudoHeaderSum(ip + 8, static_cast<std::uint32_t>(udpLength));
        sum = onesComplementAdd(sum, udp, udpHeaderSize);
        sum = onesComplementAdd(sum, payload, payloadSize);
        const std::uint16_t check = finishChecksum(sum);
        put16(udp + 6, check == 0 ? 0xffff : check);
    }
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
    const std::size_t present = std::min(captured, total);
    const unsigned char* udp = ip + ipv6HeaderSize;
    if (present < ipv6HeaderSize + udpHeaderSize) {
        r.problem = PacketProblem::BadUdpHeader;
        return r;
    }
    const std::size_t udpLength = get16(udp + 4);
    if (udpLength < udpHeaderSize || udpLength > total - ipv6HeaderSize) {
        r.problem = PacketProblem::BadUdpHeader;
        return r;
    }
    r.source.port = static_cast<std::uint16_t>(get16(udp));
    r.destination.port = static_cast<std::uint16_t>(get16(udp + 2));
    r.payload = udp + udpHeaderSize;
    r.originalPayloadSize = udpLength - udpHeaderSize;
    if (exactWire && wireSize > total && udpLength == total - ipv6HeaderSize)
        r.originalPayloadSize = wireSize - ipv6HeaderSize - udpHeaderSize;
    r.payloadSize = std::min(present - ipv6HeaderSize - udpHeaderSize, r.originalPayloadSize);

    if (r.payloadSize < r.originalPayloadSize) {
        r.udpChecksum = UdpChecksum::Unchecked;
        r.problem = PacketProblem::Truncated;
    } else if (get16(udp + 6) == 0) {
        r.udpChecksum = UdpChecksum::Absent;
    } else {
        std::uint32_t sum = pseudoHeaderSum(ip + 8, static_cast<std::uint32_t>(udpLength));
        sum = onesComplementAdd(sum, udp, udpLength);
        r.udpChecksum = finishChecksum(sum) == 0 ? UdpChecksum::Good : UdpChecksum::Bad;
    }
    return r;
}

}  // namespace zentrel::dump
