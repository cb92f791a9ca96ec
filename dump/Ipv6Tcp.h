#pragma once
// The IPv6 + TCP headers of the segments a raw capture holds a TCP stream from an IPv6 peer in,
// and their reading back. Errors: parseIpv6Tcp returns false; nothing throws.

#include "Ipv4Tcp.h"
#include "Ipv6Udp.h"

#include <cstddef>

namespace zentrel::dump {

// Writes the 60 header bytes of segment (address6 of both endpoints, sequence numbers, flags)
// carrying size bytes of payload, the TCP checksum computed. Traffic class and flow label 0,
// hop limit 64. size at most maxTcpPayloadSize.
void writeIpv6TcpHeader(unsigned char* out, const RawDatagram& segment, const unsigned char* payload, std::size_t size);

// Reads a TCP segment directly after the fixed header of an IPv6 packet of which captured bytes
// are present. False when it is not TCP or the TCP header is not there whole.
bool parseIpv6Tcp(const unsigned char* ip, std::size_t captured, ParsedSegment& segment);

}  // namespace zentrel::dump
