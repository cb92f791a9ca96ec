// The raw capture with the raw IP link type (--ipv6): IPv4 and IPv6 datagrams in one file,
// read back by the capture reader, libpcap and tcpdump with every UDP checksum good.
#include "Ipv6Udp.h"
#include "RawCaptureReader.h"
#include "RawCaptureWriter.h"
#include "test_support.h"

#include <arpa/inet.h>
#include <pcap/pcap.h>

#include <gtest/gtest.h>

#include <cstring>
#include <regex>

using namespace zentrel::dump;

using testsupport::bytePattern;

namespace {

// Writes one table of IPv6 and IPv4 datagrams into a single capture file and checks it from two
// sides. The fixture's writeCases does the writing with the raw IP link type; one test reads the
// file back with RawCaptureReader and compares every endpoint and payload, the other gives it to
// libpcap and tcpdump. The last test uses no file: it builds one IPv6 packet in memory, damages
// copies of it and checks what parseIpv6Udp calls each kind of damage.
RawEndpoint six(const char* text, std::uint16_t port)
{
    RawEndpoint e;
    e.ipv6 = true;
    e.port = port;
    in6_addr a{};
    ::inet_pton(AF_INET6, text, &a);
    std::memcpy(e.address6, a.s6_addr, 16);
    return e;
}

struct Case {
    const char* name;
    std::string payload;
    RawEndpoint source, destination;
    // tcpdump puts a dot, not a colon, between address and port, for both families.
    const char* tcpdump;  // how tcpdump -nn names the endpoints
};

std::vector<Case> cases()
{
    // The payload with NULs needs its explicit length, 16. 65507 bytes is the IPv4 maximum, 65535
    // - 20 - 8. Behind an IPv6 header the packet is 40 + 8 + 65507 = 65555 bytes, more than 65535,
    // while its payload length field, 65515, still fits in 16 bits.
    return {
        {"IPv6 loopback", std::string("/six\0\0\0\0,i\0\0\0\0\0\x06", 16), six("::1", 13511), six("::1", 13500),
            "::1.13511 > ::1.13500"},
        {"IPv4 on the same socket", "four", {0x7f000001, 13510}, {0x7f000001, 13500},
            "127.0.0.1.13510 > 127.0.0.1.13500"},
        {"IPv6 group", bytePattern(3000), six("2001:db8::5", 9000), six("ff15::1", 13501),
            "2001:db8::5.9000 > ff15::1.13501"},
        {"IPv6 empty", "", six("fe80::1", 1), six("fe80::2", 65535), "fe80::1.1 > fe80::2.65535"},
        {"IPv6 largest", bytePattern(65507), six("2001:db8::1", 1234), six("2001:db8::2", 13502),
            "2001:db8::1.1234 > 2001:db8::2.13502"},
    };
}

// gtest makes a new fixture for each test, so each one has its own folder and writes its own file.
class RawIpCapture : public ::testing::Test {
protected:
    std::string writeCases()
    {
        const std::string path = dir.file("out.pcap");
        RawCaptureWriter w;
        // Has to come before create, which writes the file header with the link type in it.
        w.useRawIpLink(true);
        EXPECT_TRUE(w.create(path)) << w.getLastError();
        for (const Case& c : table) {
            RawDatagram d;
            d.received = {1797751120, 5};
            d.source = c.source;
            d.destination = c.destination;
            // Equal sizes mark the datagram as captured whole.
            d.size = d.originalSize = static_cast<std::uint32_t>(c.payload.size());
            EXPECT_TRUE(w.write(d, reinterpret_cast<const unsigned char*>(c.payload.data())));
        }
        EXPECT_TRUE(w.close()) << w.getLastError();
        return path;
    }

    testsupport::TempDir dir;
    std::vector<Case> table = cases();
};

}  // namespace

TEST_F(RawIpCapture, ReaderGetsBothFamiliesBackBitExact)
{
    const std::string path = writeCases();
    RawCaptureReader reader;
    ASSERT_TRUE(reader.open(path)) << reader.getLastError();
    // One r serves all records, and the table puts IPv4 after IPv6, so an address or flag left
    // over from the record before would show in the comparisons.
    RawCaptureRecord r;
    for (const Case& c : table) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(reader.next(r), RawCaptureReader::Status::Datagram) << describe(r.problem);
        EXPECT_EQ(r.source.ipv6, c.source.ipv6);
        EXPECT_EQ(r.destination.ipv6, c.destination.ipv6);
        EXPECT_EQ(std::memcmp(r.source.address6, c.source.address6, 16), 0);
        EXPECT_EQ(std::memcmp(r.destination.address6, c.destination.address6, 16), 0);
        EXPECT_EQ(r.source.address, c.source.address);
        EXPECT_EQ(r.source.port, c.source.port);
        EXPECT_EQ(r.destination.port, c.destination.port);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.payload), r.payloadSize), c.payload);
        EXPECT_EQ(r.udpChecksum, UdpChecksum::Good);
    }
    // Nothing may follow the table's last datagram.
    EXPECT_EQ(reader.next(r), RawCaptureReader::Status::End);
}

TEST_F(RawIpCapture, LibpcapAndTcpdumpReadLinkTypeRawWithGoodChecksums)
{
    const std::string path = writeCases();
    char err[PCAP_ERRBUF_SIZE];
    pcap_t* p = pcap_open_offline_with_tstamp_precision(path.c_str(), PCAP_TSTAMP_PRECISION_NANO, err);
    ASSERT_NE(p, nullptr) << err;
    EXPECT_EQ(pcap_datalink(p), DLT_RAW);
    pcap_close(p);
    // libpcap reports its own DLT number, so the stored value is checked in the file as well: four
    // bytes at offset 20, low byte first, where 0x65 is 101.
    EXPECT_EQ(testsupport::readFile(path).substr(20, 4), std::string("\x65\0\0\0", 4)) << "LINKTYPE_RAW, 101";

    const auto r = testsupport::run({"tcpdump", "-nn", "-vv", "-r", path}, dir.path());
    // 127 is the usual exit status for a command that was not found; only then is the rest
    // skipped.
    if (r.status == 127)
        GTEST_SKIP() << "tcpdump is not installed";
    ASSERT_EQ(r.status, 0) << r.err;
    // tcpdump prints the word bad beside a checksum that does not match.
    EXPECT_EQ(r.out.find("bad"), std::string::npos) << r.out;
    std::size_t from = 0;
    for (const Case& c : table) {
        SCOPED_TRACE(c.name);
        const std::size_t at = r.out.find(
            std::string(c.tcpdump) + ": [udp sum ok] UDP, length " + std::to_string(c.payload.size()), from);
        ASSERT_NE(at, std::string::npos) << r.out;
        // The next search starts here, so the datagrams have to be listed in the order of the
        // table.
        from = at;
    }
}

TEST(RawIpPacket, DamagedIpv6HeadersAreNamed)
{
    const std::string payload = "abcd";
    unsigned char packet[ipv6HeaderSize + udpHeaderSize + 4];
    writeIpv6UdpHeader(
        packet, six("::1", 1), six("::1", 2), reinterpret_cast<const unsigned char*>(payload.data()), 4, 4);
    // writeIpv6UdpHeader is given the payload, but the bytes themselves are put behind the two
    // headers here.
    std::memcpy(packet + ipv6HeaderSize + udpHeaderSize, payload.data(), 4);
    struct Damage {
        const char* name;
        // How many bytes the parser may look at. A smaller number plays a capture cut short, while
        // change damages bytes that are all present.
        std::size_t captured;
        void (*change)(unsigned char*);
        PacketProblem problem;
    };
    // The intact packet is 40 + 8 + 4 = 52 bytes. Byte 5 is the low byte of the IPv6 payload
    // length (12), byte 6 the next header (17 for UDP), and byte 45 the low byte of the UDP length
    // (12). Setting them to 200, 0 and 20 makes each field wrong on its own.
    const Damage damages[] = {
        {"whole", sizeof packet, [](unsigned char*) {}, PacketProblem::None},
        {"header cut", 30, [](unsigned char*) {}, PacketProblem::BadIpv6Header},
        {"payload length past the packet", sizeof packet, [](unsigned char* p) { p[5] = 200; },
            PacketProblem::BadIpv6Header},
        {"an extension header", sizeof packet, [](unsigned char* p) { p[6] = 0; }, PacketProblem::NotUdp},
        {"UDP length past the packet", sizeof packet, [](unsigned char* p) { p[45] = 20; },
            PacketProblem::BadUdpHeader},
        {"payload not captured", sizeof packet - 2, [](unsigned char*) {}, PacketProblem::Truncated},
    };
    for (const Damage& d : damages) {
        // Each change works on a fresh copy, so damage does not add up and packet is still intact
        // for the check after the loop.
        unsigned char copy[sizeof packet];
        std::memcpy(copy, packet, sizeof packet);
        d.change(copy);
        const ParsedPacket parsed = parseIpv6Udp(copy, d.captured, sizeof packet, true);
        EXPECT_EQ(parsed.problem, d.problem) << d.name;
    }
    // A bit flipped in the payload fails the checksum that IPv6 makes compulsory.
    packet[sizeof packet - 1] ^= 1;
    EXPECT_EQ(parseIpv6Udp(packet, sizeof packet, sizeof packet, true).udpChecksum, UdpChecksum::Bad);
}
