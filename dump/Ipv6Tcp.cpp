/*
 * Builds and reads the headers around one TCP segment carried over IPv6. The fixed 40-byte IPv6
 * part is handled here, with the addresses at bytes 8 and 24, and the TCP part goes to the helpers
 * shared through TransportHeader.h.
 */
#include "Ipv6Tcp.h"

#include "NetworkOrder.h"
#include "TransportHeader.h"

#include <algorithm>
#include <cstring>

namespace zentrel::dump {

void writeIpv6TcpHeader(unsigned char* out, const RawDatagram& segment, const unsigned char* payload, std::size_t size)
{
    size = std::min(size, maxTcpPayloadSize);
    unsigned char* ip = out;
    std::memset(ip, 0, ipv6HeaderSize);
    ip[0] = 0x60;
    put16(ip + 4, static_cast<std::uint32_t>(tcpHeaderSize + size));
    ip[6] = protocolTcp;
    ip[7] = 64;
    std::memcpy(ip + 8, segment.source.address6, 16);
    std::memcpy(ip + 24, segment.destination.address6, 16);
    // The address sum is taken from the output buffer, so both addresses must be copied there
    // before this call.
    writeTcpHeader(ip + ipv6HeaderSize, segment, ipv6AddressSum(ip + 8), payload, size);
}

bool parseIpv6Tcp(const unsigned char* ip, std::size_t captured, ParsedSegment& segment)
{
    segment = ParsedSegment{};
    if (captured < ipv6HeaderSize + tcpHeaderSize || (ip[0] >> 4) != 6 || ip[6] != protocolTcp)
        return false;
    // The length field counts what follows the fixed header: a value of 32 gives a total of 72.
    const std::size_t total = ipv6HeaderSize + get16(ip + 4);
    if (!readTcpHeader(ip, ipv6HeaderSize, total, captured, segment))
        return false;
    segment.source.ipv6 = segment.destination.ipv6 = true;
    std::memcpy(segment.source.address6, ip + 8, 16);
    std::memcpy(segment.destination.address6, ip + 24, 16);
    return true;
}

}  // namespace zentrel::dump
