/*
 * Writes and reads the IPv4 and TCP headers around a stream segment. Both directions handle the
 * IPv4 part here and leave the TCP part to the transport helpers, which get the address sum or the
 * packet bounds from here.
 */
#include "Ipv4Tcp.h"

#include "NetworkOrder.h"
#include "TransportHeader.h"

#include <algorithm>

namespace zentrel::dump {

void writeIpv4TcpHeader(unsigned char* out, const RawDatagram& segment, const unsigned char* payload, std::size_t size)
{
    // Keeps the 16-bit total length from overflowing: 1460 bytes of payload give 1500, the maximum
    // gives 65535.
    size = std::min(size, maxTcpPayloadSize);
    unsigned char* ip = out;
    std::fill(ip, ip + ipv4HeaderSize, 0);
    ip[0] = 0x45;
    put16(ip + 2, static_cast<std::uint32_t>(ipv4HeaderSize + tcpHeaderSize + size));
    put16(ip + 6, 0x4000);  // DF
    ip[8] = 64;
    ip[9] = protocolTcp;
    put32(ip + 12, segment.source.address);
    put32(ip + 16, segment.destination.address);
    // Summed last, over the finished header with its checksum field still zero from the fill.
    put16(ip + 10, finishChecksum(onesComplementAdd(0, ip, ipv4HeaderSize)));
    writeTcpHeader(ip + ipv4HeaderSize, segment, ipv4AddressSum(segment.source.address, segment.destination.address),
        payload, size);
}

bool parseIpv4Tcp(const unsigned char* ip, std::size_t captured, ParsedSegment& segment)
{
    segment = ParsedSegment{};
    if (captured < ipv4HeaderSize)
        return false;
    const std::size_t headerSize = std::size_t(ip[0] & 0x0f) * 4;
    const std::size_t total = get16(ip + 2);
    // Only the headers must be captured whole; a payload cut short does not fail here.
    if (headerSize < ipv4HeaderSize || total < headerSize + tcpHeaderSize || captured < headerSize + tcpHeaderSize)
        return false;
    if (!readTcpHeader(ip, headerSize, total, captured, segment))
        return false;
    segment.source.address = get32(ip + 12);
    segment.destination.address = get32(ip + 16);
    return true;
}

}  // namespace zentrel::dump
