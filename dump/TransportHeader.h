#pragma once
// The UDP and TCP headers as IPv4 and IPv6 both carry them: one writer and one reader each,
// given the sum of the IP version's pseudo-header addresses. Used by the Ipv4/Ipv6 Udp/Tcp code.
// Errors: the readers return false; nothing throws.

#include "Ipv4Tcp.h"
#include "Ipv4Udp.h"

#include <cstddef>
#include <cstdint>

namespace zentrel::dump {

// The protocol numbers of IPv4's protocol field and IPv6's next header.
constexpr unsigned char protocolTcp = 6;
constexpr unsigned char protocolUdp = 17;

// The addresses' part of a pseudo header: two IPv4 addresses (host order), or the 32 bytes of
// an IPv6 header's source and destination.
std::uint32_t ipv4AddressSum(std::uint32_t source, std::uint32_t destination);
std::uint32_t ipv6AddressSum(const unsigned char* addresses);

// Writes the 8 bytes of a UDP header of udpLength at udp; with checksum the checksum over the
// pseudo header, the header and the payload's udpLength - 8 bytes, else 0 (none).
void writeUdpHeader(unsigned char* udp, const RawEndpoint& source, const RawEndpoint& destination,
    std::uint32_t udpLength, std::uint32_t addressSum, const unsigned char* payload, bool checksum);

// Reads the UDP header at ip + ipHeaderSize of a packet of total bytes, present of them captured
// and wireSize on the link (exactWire: as parseIpv4Udp's): the ports, the payload and its sizes
// into r. False when the header is not captured or its length is impossible.
bool readUdpHeader(const unsigned char* ip, std::size_t ipHeaderSize, std::size_t total, std::size_t present,
    std::size_t wireSize, bool exactWire, ParsedPacket& r);

// The checksum state of a datagram readUdpHeader read.
UdpChecksum udpChecksumOf(const ParsedPacket& r, std::uint32_t addressSum);

// Writes the 20 bytes of segment's TCP header (ports, sequence numbers, flags, window 65535)
// at tcp, carrying size bytes of payload, its checksum computed.
void writeTcpHeader(unsigned char* tcp, const RawDatagram& segment, std::uint32_t addressSum,
    const unsigned char* payload, std::size_t size);

// Reads the TCP header at ip + ipHeaderSize of a packet of total bytes, captured of them present
// (at least the IP header and 20 bytes): the ports, sequence numbers, flags and payload into
// segment. False when the header with its options is not there whole.
bool readTcpHeader(
    const unsigned char* ip, std::size_t ipHeaderSize, std::size_t total, std::size_t captured, ParsedSegment& segment);

}  // namespace zentrel::dump
