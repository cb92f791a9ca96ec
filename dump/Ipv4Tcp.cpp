#include "Ipv4Tcp.h"

#include "Ipv4Udp.h"
#include "NetworkOrder.h"

#include <algorithm>

namespace zentrel::dump {
namespace {

constexpr unsigned char protocolTcp = 6;

}  // namespace

void writeIpv4TcpHeader(unsigned char* out, const RawDatagram& segment, const unsigned char* payload, std::size_t size)
{
    size = std::min(size, maxTcpPayloadSize);
    const std::size_t tcpLength = tcpHeaderSize + size;
    unsigned char* ip = out;
    std::fill(ip, ip + ipv4HeaderSize + tcpHeaderSize, 0);
    ip[0] = 0x45;
    put16(ip + 2, static_cast<std::uint32_t>(ipv4HeaderSize + tcpLength));
    put16(ip + 6, 0x4000);  // DF
    ip[8] = 64;
    ip[9] = protocolTcp;
    put32(ip + 12, segment.source.address);
    put32(ip + 16, segment.destination.address);
    put16(ip + 10, finishChecksum(onesComplementAdd(0, ip, ipv4HeaderSize)));

    unsigned char* tcp = ip + ipv4HeaderSize;
    put16(tcp, segment.source.port);
    put16(tcp + 2, segment.destination.port);
    put32(tcp + 4, segment.tcp.sequence);
    put32(tcp + 8, segment.tcp.acknowledgement);
    tcp[12] = (tcpHeaderSize / 4) << 4;
    tcp[13] = segment.tcp.flags;
    put16(tcp + 14, 65535);  // window
    // Pseudo header: addresses, protocol, TCP length; then the header and the payload.
    const std::uint32_t s = segment.source.address, d = segment.destination.address;
    std::uint32_t sum
        = (s >> 16) + (s & 0xffff) + (d >> 16) + (d & 0xffff) + protocolTcp + static_cast<std::uint32_t>(tcpLength);
    sum = onesComplementAdd(sum, tcp, tcpHeaderSize);
    if (size > 0)
        sum = onesComplementAdd(sum, payload, size);
    put16(tcp + 16, finishChecksum(sum));
}

bool parseIpv4Tcp(const unsigned char* ip, std::size_t captured, ParsedSegment& segment)
{
    segment = ParsedSegment{};
    if (captured < ipv4HeaderSize)
        return false;
    const std::size_t headerSize = std::size_t(ip[0] & 0x0f) * 4;
    const std::size_t total = get16(ip + 2);
    if (headerSize < ipv4HeaderSize || total < headerSize + tcpHeaderSize || captured < headerSize + tcpHeaderSize)
        return false;
    const unsigned char* tcp = ip + headerSize;
    const std::size_t offset = std::size_t(tcp[12] >> 4) * 4;
    if (offset < tcpHeaderSize || total < headerSize + offset || captured < headerSize + offset)
        return false;
    segment.source = {get32(ip + 12), static_cast<std::uint16_t>(get16(tcp))};
    segment.destination = {get32(ip + 16), static_cast<std::uint16_t>(get16(tcp + 2))};
    segment.tcp.sequence = get32(tcp + 4);
    segment.tcp.acknowledgement = get32(tcp + 8);
    segment.tcp.flags = tcp[13];
    const std::size_t payloadSize = total - headerSize - offset;
    const std::size_t present = std::min(captured, total) - headerSize - offset;
    segment.payload = tcp + offset;
    segment.payloadSize = std::min(present, payloadSize);
    segment.truncated = segment.payloadSize < payloadSize;
    return true;
}

}  // namespace zentrel::dump
