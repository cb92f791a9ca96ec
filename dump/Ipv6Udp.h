#pragma once
// The IPv6 + UDP headers a raw capture wraps a datagram from an IPv6 sender in, and their reader.
// Errors: parseIpv6Udp returns a problem code; nothing throws.

#include "Ipv4Udp.h"

#include <cstddef>
#include <cstdint>

namespace zentrel::dump {

constexpr std::size_t ipv6HeaderSize = 40;  // without extension headers
// The largest packet a raw capture writes: an IPv6 header before the largest UDP datagram.
constexpr std::size_t maxIpv6PacketSize = ipv6HeaderSize + 65535;

// Writes the 48 header bytes for a UDP datagram of payloadSize bytes, of which the first storedSize
// are given (all of them: the UDP checksum, which IPv6 requires, is computed; else 0). The
// addresses are source.address6 and destination.address6 (:: where destination is not IPv6).
// Traffic class and flow label 0, hop limit 64.
void writeIpv6UdpHeader(unsigned char* out, const RawEndpoint& source, const RawEndpoint& destination,
    const unsigned char* payload, std::size_t storedSize, std::size_t payloadSize);

// Reads an IPv6 packet of which captured bytes are present and wireSize bytes were on the link;
// UDP directly after the fixed header only (an extension header counts as another protocol).
// exactWire: as parseIpv4Udp's.
ParsedPacket parseIpv6Udp(const unsigned char* packet, std::size_t captured, std::size_t wireSize, bool exactWire);

}  // namespace zentrel::dump
