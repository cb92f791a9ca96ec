// TCP segments of IPv6 peers in a raw-IP capture: their headers, checksums and reading back, and
// the streams of peers that differ by address alone kept apart from each other and from IPv4 ones.

#include "Ipv6Tcp.h"
#include "RawCaptureWriter.h"
#include "capture_read_back.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace std::string_literals;
namespace dump = zentrel::dump;

namespace {

// Builds IPv6 endpoints that share four leading address bytes and differ in the last one, then
// uses them at two levels. The first test drives the header writer and parser directly on a packet
// in memory. The second sends interleaved segments through a capture file, which must be closed
// before it is read back, and compares the reassembled packets in order. Ports and sequence
// numbers coincide there on purpose, so the address is the one thing left to tell the streams
// apart.
dump::RawEndpoint six(unsigned char last, std::uint16_t port)
{
    dump::RawEndpoint e{0, port, true};
    const unsigned char prefix[] = {0x20, 0x01, 0x0d, 0xb8};
    std::memcpy(e.address6, prefix, sizeof prefix);
    e.address6[15] = last;
    return e;
}

using testsupport::lengthFramed;

TEST(Ipv6TcpHeader, ChecksumsVerifyAndEveryFieldReadsBack)
{
    const dump::RawEndpoint from = six(1, 40000), to = six(9, 14590);
    // Size 0 is a bare header, 1 and 13 leave an odd last byte for the 16-bit checksum to pad, and
    // 1400 is a large even payload.
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{13}, std::size_t{1400}}) {
        SCOPED_TRACE(size);
        std::string payload(size, '\0');
        // 37 is odd, so 256 consecutive bytes all differ and a shifted or misplaced payload shows
        // in the comparison.
        for (std::size_t i = 0; i < size; ++i)
            payload[i] = static_cast<char>(i * 37 + 11);
        dump::RawDatagram d;
        d.source = from;
        d.destination = to;
        d.tcp = {0x89abcdefu, 0x01234567u, dump::RawTcp::psh | dump::RawTcp::ack};
        std::vector<unsigned char> packet(dump::ipv6HeaderSize + dump::tcpHeaderSize + size);
        const auto* bytes = reinterpret_cast<const unsigned char*>(payload.data());
        // The payload is passed only to be summed into the checksum; the copy after this call
        // places it behind the headers.
        dump::writeIpv6TcpHeader(packet.data(), d, bytes, size);
        std::memcpy(packet.data() + dump::ipv6HeaderSize + dump::tcpHeaderSize, payload.data(), size);

        // The sum over the pseudo header and the whole segment, its checksum included, is all ones.
        const auto tcpLength = static_cast<std::uint32_t>(dump::tcpHeaderSize + size);
        // Bytes 8 to 39 are the two addresses; the segment length and protocol number 6 complete
        // the pseudo header.
        std::uint32_t sum = dump::onesComplementAdd(0, packet.data() + 8, 32) + tcpLength + 6;
        sum = dump::onesComplementAdd(sum, packet.data() + dump::ipv6HeaderSize, tcpLength);
        EXPECT_EQ(dump::finishChecksum(sum), 0);
        EXPECT_EQ(packet[0], 0x60);
        // The length field counts the TCP header and data but not the IPv6 header, so 1400 payload
        // bytes give 1420.
        EXPECT_EQ((packet[4] << 8) | packet[5], static_cast<int>(tcpLength)) << "payload length";

        dump::ParsedSegment s;
        ASSERT_TRUE(dump::parseIpv6Tcp(packet.data(), packet.size(), s));
        EXPECT_TRUE(s.source.ipv6 && s.destination.ipv6);
        EXPECT_EQ(std::memcmp(s.source.address6, from.address6, 16), 0);
        EXPECT_EQ(std::memcmp(s.destination.address6, to.address6, 16), 0);
        EXPECT_EQ(s.source.port, 40000);
        EXPECT_EQ(s.destination.port, 14590);
        EXPECT_EQ(s.tcp.sequence, 0x89abcdefu);
        EXPECT_EQ(s.tcp.acknowledgement, 0x01234567u);
        EXPECT_EQ(s.tcp.flags, dump::RawTcp::psh | dump::RawTcp::ack);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.payload), s.payloadSize), payload);
        EXPECT_FALSE(s.truncated);
        // With an empty payload, dropping one byte would cut into the TCP header, which is refused
        // instead of reported as truncated.
        if (size > 0) {
            ASSERT_TRUE(dump::parseIpv6Tcp(packet.data(), packet.size() - 1, s)) << "cut by the capture";
            EXPECT_TRUE(s.truncated);
            EXPECT_EQ(s.payloadSize, size - 1);
        }
        EXPECT_FALSE(dump::parseIpv6Tcp(packet.data(), dump::ipv6HeaderSize + dump::tcpHeaderSize - 1, s));
        packet[6] = 17;
        EXPECT_FALSE(dump::parseIpv6Tcp(packet.data(), packet.size(), s)) << "not TCP";
    }
}

// Segments of three peers on the same source port, interleaved: two IPv6 ones that differ only in
// their address and an IPv4 one.
TEST(Ipv6TcpCapture, PeersThatDifferByAddressAloneAreStreamsOfTheirOwn)
{
    const dump::RawEndpoint a = six(1, 40000), b = six(2, 40000), four{0x7f000001, 40000};
    const dump::RawEndpoint recorder6 = six(9, 12890), recorder4{0x7f000001, 12890};
    // The s suffix keeps the embedded zero bytes; each packet is 12 bytes long.
    const std::string one = "/one\0\0\0\0,\0\0\0"s, two = "/two\0\0\0\0,\0\0\0"s, ipv4 = "/four\0\0\0,\0\0\0"s;
    struct Piece {
        dump::RawEndpoint from;
        std::string bytes;
        std::uint32_t offset;
    };
    const std::string fa = lengthFramed(one), fb = lengthFramed(two), f4 = lengthFramed(ipv4);
    // Framed packets are 16 bytes, a four-byte length first. The cut at 3 falls inside that
    // length, those at 6 and 9 inside the packet.
    const std::vector<Piece> pieces = {{a, fa.substr(0, 6), 0}, {b, fb.substr(0, 9), 0}, {four, f4.substr(0, 3), 0},
        {a, fa.substr(6), 6}, {four, f4.substr(3), 3}, {b, fb.substr(9), 9}};
    testsupport::TempDir dir;
    const std::string path = dir.file("six.pcap");
    {
        dump::RawCaptureWriter writer;
        writer.useRawIpLink(true);
        ASSERT_TRUE(writer.create(path));
        std::uint32_t stamp = 0;
        for (const Piece& p : pieces) {
            dump::RawDatagram d;
            d.received = {1700000000, ++stamp};
            d.source = p.from;
            d.destination = p.from.ipv6 ? recorder6 : recorder4;
            // All three streams start at 1000 without a SYN, so streams mixed up would take each
            // other's first pieces for repeats.
            d.tcp = {1000 + p.offset, 7, dump::RawTcp::psh | dump::RawTcp::ack};
            d.size = d.originalSize = static_cast<std::uint32_t>(p.bytes.size());
            ASSERT_TRUE(writer.write(d, reinterpret_cast<const unsigned char*>(p.bytes.data())));
        }
        ASSERT_TRUE(writer.close());
    }
    // Returns a string, so it uses EXPECT checks: ASSERT would need a void function.
    auto show = [](const dump::RawCaptureRecord& r) {
        EXPECT_TRUE(r.tcp);
        EXPECT_EQ(r.source.ipv6, r.destination.ipv6);
        const std::string from = r.source.ipv6 ? std::to_string(r.source.address6[15]) : "v4";
        return from + " " + std::string(reinterpret_cast<const char*>(r.payload), r.payloadSize);
    };
    // Packets appear in the order their last piece arrives: a, then the IPv4 peer, then b.
    const std::vector<std::string> expected = {"1 " + one, "v4 " + ipv4, "2 " + two};
    const testsupport::CaptureReadBack back = testsupport::readCaptureBack(path, show);
    EXPECT_EQ(back.read, expected);
    EXPECT_EQ(back.followed, expected);
}

}  // namespace
