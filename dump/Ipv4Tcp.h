#pragma once
// The IPv4 + TCP headers of the segments a raw capture holds a TCP stream in, and their reading
// back. Errors: parseIpv4Tcp returns false; nothing throws.

#include "RawDatagram.h"

#include <cstddef>
#include <cstdint>

namespace zentrel::dump {

constexpr std::size_t tcpHeaderSize = 20;  // without options
// The largest payload of one segment: an IPv4 packet with both headers at their least.
constexpr std::size_t maxTcpPayloadSize = 65535 - 20 - tcpHeaderSize;

// Writes the 40 header bytes of segment (endpoints, sequence numbers, flags) carrying size bytes
// of payload, both checksums computed. IPv4: no options, TTL 64, DF, id 0. size at most maxTcpPayloadSize.
void writeIpv4TcpHeader(unsigned char* out, const RawDatagram& segment, const unsigned char* payload, std::size_t size);

struct ParsedSegment {
    RawEndpoint source;
    RawEndpoint destination;
    RawTcp tcp;
    const unsigned char* payload = nullptr;
    std::size_t payloadSize = 0;  // bytes present in the capture
    bool truncated = false;       // the capture holds only part of the payload
};

// Reads a TCP segment from an IPv4 packet of which captured bytes are present (the IPv4 header
// already found sound, its protocol 6). False when the TCP header is not there whole.
bool parseIpv4Tcp(const unsigned char* ip, std::size_t captured, ParsedSegment& segment);

}  // namespace zentrel::dump
