/*
 * Builds IPv4 and UDP headers and takes captured packets apart again, with the Internet checksum
 * arithmetic both need. Sums are passed on unfinished as 32-bit values, so that several pieces can
 * be added before finishChecksum() folds and inverts them. Parsing reports the first structural
 * problem it meets, and a bad header checksum or a short capture only once the rest has been read.
 */
#include "Ipv4Udp.h"

#include "NetworkOrder.h"
#include "TransportHeader.h"

#include <algorithm>
#include <cstring>

namespace zentrel::dump {

// Adds data to a running sum. An odd size is padded with a zero byte, so of several pieces summed
// in turn only the last may be odd.
std::uint32_t onesComplementAdd(std::uint32_t sum, const unsigned char* data, std::size_t size)
{
    // The sum of 16-bit words in the machine's byte order is the byte-swapped network-order sum
    // (RFC 1071): eight bytes at a time into a 64-bit accumulator, which no size up to the IPv4
    // limit and far beyond makes carry out.
    std::uint64_t acc = 0;
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, data + i, 8);
        // Adding the halves keeps each step below 2^33, and folding to 16 bits later gives the
        // same result as adding 16-bit words.
        acc += (w & 0xffffffff) + (w >> 32);
    }
    for (; i + 1 < size; i += 2) {
        std::uint16_t w;
        std::memcpy(&w, data + i, 2);
        acc += w;
    }
    if (i < size) {
        // The odd byte comes first in memory, which makes it the high byte of a network-order
        // word.
        const unsigned char last[2] = {data[i], 0};
        std::uint16_t w;
        std::memcpy(&w, last, 2);
        acc += w;
    }
    // Adds the carries back in, as ones' complement needs: 0x1fffe becomes 0xffff. The byte swap
    // below relies on a value of 16 bits.
    while (acc >> 16)
        acc = (acc & 0xffff) + (acc >> 16);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    acc = ((acc & 0xff) << 8) | (acc >> 8);
#endif
    // Joined only now, since sum is in network order and acc was not until the swap.
    acc += sum;
    while (acc >> 32)
        acc = (acc & 0xffffffff) + (acc >> 32);
    return static_cast<std::uint32_t>(acc);
}

// Example: 0x2fffd folds to 0xfffd + 2 = 0xffff and inverts to 0. A header summed together with
// its own correct checksum gives this 0, which is what parseIpv4Udp() tests for.
std::uint16_t finishChecksum(std::uint32_t sum)
{
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

void writeIpv4UdpHeader(unsigned char* out, const RawEndpoint& source, const RawEndpoint& destination,
    const unsigned char* payload, std::size_t storedSize, std::size_t payloadSize)
{
    // Capped so that the length fits its 16 bits; an oversized payload gets the largest length
    // instead of a wrapped one.
    const std::size_t total = std::min(ipv4HeaderSize + udpHeaderSize + payloadSize, maxIpv4PacketSize);
    const std::uint32_t udpLength = static_cast<std::uint32_t>(total - ipv4HeaderSize);

    unsigned char* ip = out;
    ip[0] = 0x45;  // version 4, 5 words of header
    ip[1] = 0;
    put16(ip + 2, static_cast<std::uint32_t>(total));
    put16(ip + 4, 0);       // id
    put16(ip + 6, 0x4000);  // don't fragment, offset 0
    ip[8] = 64;
    ip[9] = protocolUdp;
    // The field is part of the sum below, so it must be zero until the result is written.
    put16(ip + 10, 0);
    put32(ip + 12, source.address);
    put32(ip + 16, destination.address);
    put16(ip + 10, finishChecksum(onesComplementAdd(0, ip, ipv4HeaderSize)));

    // A UDP checksum covers the whole payload, so the last argument is true only when all of it is
    // stored and it fits in one datagram.
    writeUdpHeader(out + ipv4HeaderSize, source, destination, udpLength,
        ipv4AddressSum(source.address, destination.address), payload,
        storedSize == payloadSize && payloadSize <= maxUdpPayloadSize);
}

const char* describe(PacketProblem problem)
{
    switch (problem) {
    case PacketProblem::None:
        return "ok";
    case PacketProblem::NotIpv4:
        return "not an IPv4 packet";
    case PacketProblem::BadIpv4Header:
        return "bad IPv4 header";
    case PacketProblem::BadIpv4Checksum:
        return "bad IPv4 header checksum";
    case PacketProblem::NotUdp:
        return "not a UDP packet";
    case PacketProblem::Fragment:
        return "IPv4 fragment";
    case PacketProblem::BadUdpHeader:
        return "bad UDP header";
    case PacketProblem::Truncated:
        return "datagram not captured whole";
    case PacketProblem::UnsupportedLink:
        return "link layer not supported";
    case PacketProblem::BadIpv6Header:
        return "bad IPv6 header";
    case PacketProblem::TcpSegment:
        return "TCP segment";
    case PacketProblem::BrokenStream:
        return "TCP stream without OSC framing";
    }
    // Reached only by a value that is none of the enumerators.
    return "unknown problem";
}

// Checks run from the outside in, each making the next reads possible. On an early return the
// fields filled so far stay in the result.
ParsedPacket parseIpv4Udp(const unsigned char* ip, std::size_t captured, std::size_t wireSize, bool exactWire)
{
    ParsedPacket r;
    if (captured < 1 || (ip[0] >> 4) != 4) {
        r.problem = PacketProblem::NotIpv4;
        return r;
    }
    // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20 bytes, and more means options.
    const std::size_t headerSize = std::size_t(ip[0] & 0x0f) * 4;
    if (headerSize < ipv4HeaderSize || captured < headerSize) {
        r.problem = PacketProblem::BadIpv4Header;
        return r;
    }
    const std::size_t total = get16(ip + 2);
    if (total < headerSize || wireSize < total) {
        r.problem = PacketProblem::BadIpv4Header;
        return r;
    }
    // Set before the protocol and fragment checks, so those results carry the addresses too.
    r.source.address = get32(ip + 12);
    r.destination.address = get32(ip + 16);
    if (ip[9] != protocolUdp) {
        r.problem = PacketProblem::NotUdp;
        return r;
    }
    const std::uint32_t fragment = get16(ip + 6);
    // More fragments to come, or an offset other than 0. The don't-fragment bit 0x4000 matches
    // neither mask.
    if ((fragment & 0x2000) || (fragment & 0x1fff)) {
        r.problem = PacketProblem::Fragment;
        return r;
    }
    // Only noted here, so that ports and payload are still read from a packet whose header
    // checksum is wrong.
    const bool checksumBad = finishChecksum(onesComplementAdd(0, ip, headerSize)) != 0;

    // Link layers may pad short frames: the IPv4 total length says where the packet ends.
    if (!readUdpHeader(ip, headerSize, total, std::min(captured, total), wireSize, exactWire, r)) {
        r.problem = PacketProblem::BadUdpHeader;
        return r;
    }
    r.udpChecksum = udpChecksumOf(r, ipv4AddressSum(r.source.address, r.destination.address));

    // A bad checksum takes precedence over a short capture when both apply.
    if (checksumBad)
        r.problem = PacketProblem::BadIpv4Checksum;
    else if (r.payloadSize < r.originalPayloadSize)
        r.problem = PacketProblem::Truncated;
    return r;
}

}  // namespace zentrel::dump
