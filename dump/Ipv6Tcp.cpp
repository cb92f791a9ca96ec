#include "Ipv6Tcp.h"

#include "NetworkOrder.h"

#include <algorithm>
#include <cstring>

namespace zentrel::dump {
namespace {

constexpr unsigned char protocolTcp = 6;

}  // namespace

void writeIpv6TcpHeader(unsigned char* out, const RawDatagram& segment, const unsigned char* payload, std::size_t size)
{
    size = std::min(size, maxTcpPayloadSize);
    const auto tcpLength = static_cast<std::uint32_t>(tcpHeaderSize + size);
    unsigned char* ip = out;
    std::memset(ip, 0, ipv6HeaderSize + tcpHeaderSize);
    ip[0] = 0x60;
    put16(ip + 4, tcpLength);
    ip[6] = protocolTcp;
    ip[7] = 64;
    std::memcpy(ip + 8, segment.source.address6, 16);
    std::memcpy(ip + 24, segment.destination.address6, 16);

    unsigned char* tcp = ip + ipv6HeaderSize;
    put16(tcp, segment.source.port);
    put16(tcp + 2, segment.destination.port);
    put32(tcp + 4, segment.tcp.sequence);
    put32(tcp + 8, segment.tcp.acknowledgement);
    tcp[12] = (tcpHeaderSize / 4) << 4;
    tcp[13] = segment.tcp.flags;
    put16(tcp + 14, 65535);  // window
    // Pseudo header: both addresses, the upper-layer length, the next header.
    std::uint32_t sum = onesComplementAdd(0, ip + 8, 32) + (tcpLength >> 16) + (tcpLength & 0xffff) + protocolTcp;
    sum = onesComplementAdd(sum, tcp, tcpHeaderSize);
    if (size > 0)
        sum = onesComplementAdd(sum, payload, size);
    put16(tcp + 16, finishChecksum(sum));
}

bool parseIpv6Tcp(const unsigned char* ip, std::size_t captured, ParsedSegment& segment)
{
    segment = ParsedSegment{};
    if (captured < ipv6HeaderSize + tcpHeaderSize || (ip[0] >> 4) != 6 || ip[6] != protocolTcp)
        return false;
    const std::size_t total = ipv6HeaderSize + get16(ip + 4);
    const unsigned char* tcp = ip + ipv6HeaderSize;
    const std::size_t offset = std::size_t(tcp[12] >> 4) * 4;
    if (offset < tcpHeaderSize || total < ipv6HeaderSize + offset || captured < ipv6HeaderSize + offset)
        return false;
    segment.source.ipv6 = segment.destination.ipv6 = true;
    std::memcpy(segment.source.address6, ip + 8, 16);
    std::memcpy(segment.destination.address6, ip + 24, 16);
    segment.source.port = static_cast<std::uint16_t>(get16(tcp));
    segment.destination.port = static_cast<std::uint16_t>(get16(tcp + 2));
    segment.tcp.sequence = get32(tcp + 4);
    segment.tcp.acknowledgement = get32(tcp + 8);
    segment.tcp.flags = tcp[13];
    const std::size_t payloadSize = total - ipv6HeaderSize - offset;
    const std::size_t present = std::min(captured, total) - ipv6HeaderSize - offset;
    segment.payload = tcp + offset;
    segment.payloadSize = std::min(present, payloadSize);
    segment.truncated = segment.payloadSize < payloadSize;
    return true;
}

}  // namespace zentrel::dump
