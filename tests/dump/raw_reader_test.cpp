// Raw capture reader on files it did not write: other packets, other link layers, damage, stdin.
#include "Ipv4Udp.h"
#include "PrefixedInput.h"
#include "RawCaptureReader.h"
#include "test_support.h"

#include <fcntl.h>
#include <pcap/pcap.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

using namespace zentrel::dump;
using Status = RawCaptureReader::Status;

namespace {

using Bytes = std::vector<unsigned char>;

// IPv4 + UDP 127.0.0.1:5000 -> 127.0.0.1:25100 carrying payload, headers as the writer makes them.
Bytes udpPacket(const std::string& payload)
{
    // 20 bytes of IPv4 header and 8 of UDP come before the payload, so the payload starts at byte
    // 28 and the UDP header at byte 20.
    Bytes p(28 + payload.size());
    // The payload goes in before the headers are made, because the UDP checksum covers it too.
    std::memcpy(p.data() + 28, payload.data(), payload.size());
    writeIpv4UdpHeader(
        p.data(), {0x7f000001, 5000}, {0x7f000001, 25100}, p.data() + 28, payload.size(), payload.size());
    return p;
}

// Makes the IPv4 header checksum valid again after a case has changed a header field, so that the
// changed field is the one fault left in the packet.
void refreshIpChecksum(Bytes& p)
{
    // The checksum field counts as zero while the sum is taken; the old value left in it would
    // spoil the result.
    p[10] = p[11] = 0;
    // The low four bits of the first byte give the header length in 32-bit words: 0x45 means 5
    // words, 20 bytes.
    const std::uint16_t c = finishChecksum(onesComplementAdd(0, p.data(), std::size_t(p[0] & 15) * 4));
    p[10] = std::uint8_t(c >> 8);
    p[11] = std::uint8_t(c);
}

// Writes frames with the link type at microsecond precision (libpcap's default), time 1 s + i us.
std::string writePcap(const std::string& path, int link, const std::vector<Bytes>& frames, int snap = 65535)
{
    // A dead handle has no device behind it; it just carries the link type and snap length that go
    // into the file header.
    pcap_t* dead = pcap_open_dead(link, snap);
    pcap_dumper_t* d = pcap_dump_open(dead, path.c_str());
    EXPECT_NE(d, nullptr) << pcap_geterr(dead);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        pcap_pkthdr h{};
        h.ts.tv_sec = 1;
        h.ts.tv_usec = suseconds_t(i);
        h.len = bpf_u_int32(frames[i].size());
        // A frame longer than snap is stored cut: with snap 60, a frame of 100 bytes gets len 100
        // and caplen 60.
        h.caplen = std::min<bpf_u_int32>(h.len, bpf_u_int32(snap));
        pcap_dump(reinterpret_cast<u_char*>(d), &h, frames[i].data());
    }
    // Closing the dumper writes out what is still buffered. Callers open the path as soon as this
    // returns, so it must come first.
    pcap_dump_close(d);
    pcap_close(dead);
    return path;
}

// One way to alter a valid packet, and what the reader must answer. change works in place on a
// packet fresh from udpPacket.
struct Damage {
    const char* name;
    std::function<void(Bytes&)> change;
    Status status;
    PacketProblem problem;
};

class RawReader : public ::testing::Test {
protected:
    testsupport::TempDir dir;
};

TEST_F(RawReader, ReportsEveryRecordThatIsNoCleanUdpDatagram)
{
    // With the 8-byte payload used below, each packet is 36 bytes, its IPv4 total length 36 and
    // its UDP length 16. The cases are offsets into that layout.
    const std::vector<Damage> table = {
        {"clean", [](Bytes&) {}, Status::Datagram, PacketProblem::None},
        {"another IP version", [](Bytes& p) { p[0] = 0x55; }, Status::Problem, PacketProblem::NotIpv4},
        // Read as IPv6 now: an IPv4 header is too short for one.
        {"IPv4 header marked IPv6", [](Bytes& p) { p[0] = 0x60; }, Status::Problem, PacketProblem::BadIpv6Header},
        {"header length 4 words", [](Bytes& p) { p[0] = 0x44; }, Status::Problem, PacketProblem::BadIpv4Header},
        {"total length past the capture",
            [](Bytes& p) {
                // Byte 3 is the low byte of the total length: 36 becomes 40 while the frame still
                // has 36 bytes.
                p[3] += 4;
                refreshIpChecksum(p);
            },
            Status::Problem, PacketProblem::BadIpv4Header},
        {"bad header checksum", [](Bytes& p) { p[11] ^= 1; }, Status::Problem, PacketProblem::BadIpv4Checksum},
        {"TCP",
            [](Bytes& p) {
                // Byte 9 is the protocol number: 6 is TCP, where UDP is 17.
                p[9] = 6;
                refreshIpChecksum(p);
            },
            Status::Problem, PacketProblem::NotUdp},
        {"more fragments",
            [](Bytes& p) {
                // 0x20 in byte 6 is the "more fragments" flag with offset 0, so this is a first
                // fragment, with the UDP header still in it.
                p[6] = 0x20;
                refreshIpChecksum(p);
            },
            Status::Problem, PacketProblem::Fragment},
        {"later fragment",
            [](Bytes& p) {
                // Byte 7 is the low byte of the fragment offset, counted in units of 8 bytes: 0x10
                // puts this piece at byte 128 of the datagram.
                p[7] = 0x10;
                refreshIpChecksum(p);
            },
            Status::Problem, PacketProblem::Fragment},
        {"UDP length 7",
            [](Bytes& p) {
                // Bytes 24 and 25 are the UDP length; 7 is less than the UDP header's own 8 bytes.
                // The IPv4 checksum covers only the IPv4 header, so it needs no refresh here.
                p[24] = 0;
                p[25] = 7;
            },
            Status::Problem, PacketProblem::BadUdpHeader},
        {"UDP length past the packet", [](Bytes& p) { p[25] += 1; }, Status::Problem, PacketProblem::BadUdpHeader},
        {"bad UDP checksum", [](Bytes& p) { p[30] ^= 0x40; }, Status::Datagram, PacketProblem::None},
    };
    // The frames go into one file in table order, so record i + 1 belongs to table[i], and a
    // damaged record must not stop the reader from reaching the next.
    std::vector<Bytes> frames;
    for (const Damage& d : table) {
        frames.push_back(udpPacket(std::string("/osc\0\0\0\0", 8)));
        d.change(frames.back());
    }
    RawCaptureReader reader;
    ASSERT_TRUE(reader.open(writePcap(dir.file("damaged.pcap"), DLT_IPV4, frames))) << reader.getLastError();
    RawCaptureRecord r;
    for (std::size_t i = 0; i < table.size(); ++i) {
        SCOPED_TRACE(table[i].name);
        EXPECT_EQ(reader.next(r), table[i].status);
        EXPECT_EQ(r.problem, table[i].problem) << describe(r.problem);
        // Records with a problem are counted as well, so the number is the position in the file,
        // from 1.
        EXPECT_EQ(r.number, i + 1);
        // writePcap gave frame i the time 1 s + i us: frame 3 has to read as 3000 ns.
        EXPECT_EQ(r.time.nanoseconds, i * 1000) << "microseconds read as nanoseconds";
    }
    // the last one: delivered, its checksum flagged
    EXPECT_EQ(r.udpChecksum, UdpChecksum::Bad);
    // The end is lasting: asking again gives End again, not an error or an old record.
    EXPECT_EQ(reader.next(r), Status::End);
    EXPECT_EQ(reader.next(r), Status::End);
}

TEST_F(RawReader, BadHeaderChecksumStillGivesWhatWasRead)
{
    Bytes p = udpPacket("abcd");
    // Changes the stored checksum and nothing it covers, so the addresses, ports and payload are
    // still readable and have to be filled in despite the Problem status.
    p[11] ^= 0xff;
    RawCaptureReader reader;
    ASSERT_TRUE(reader.open(writePcap(dir.file("sum.pcap"), DLT_IPV4, {p})));
    RawCaptureRecord r;
    ASSERT_EQ(reader.next(r), Status::Problem);
    EXPECT_STREQ(describe(r.problem), "bad IPv4 header checksum");
    EXPECT_EQ(r.source.port, 5000);
    EXPECT_EQ(r.destination.port, 25100);
    ASSERT_EQ(r.payloadSize, 4u);
    EXPECT_EQ(std::memcmp(r.payload, "abcd", 4), 0);
}

// header is taken by value and grown, so the caller's bytes stay as they were.
Bytes withLinkHeader(Bytes header, const Bytes& packet)
{
    header.insert(header.end(), packet.begin(), packet.end());
    return header;
}

TEST_F(RawReader, ReadsEthernetAndCookedCaptures)
{
    const Bytes ip = udpPacket(std::string("/a\0\0", 4));
    // Two 6-byte addresses, destination and source. The type bytes that ether adds complete the
    // 14-byte Ethernet header.
    const Bytes mac(12, 0x11);
    auto ether = [&](Bytes types) {
        Bytes h = mac;
        h.insert(h.end(), types.begin(), types.end());
        return h;
    };
    struct LinkCase {
        const char* name;
        int link;
        Bytes frame;
        Status status;
    };
    const std::vector<LinkCase> table = {
        {"ethernet", DLT_EN10MB, withLinkHeader(ether({0x08, 0x00}), ip), Status::Datagram},
        {"ethernet with VLAN tag", DLT_EN10MB, withLinkHeader(ether({0x81, 0x00, 0x00, 0x05, 0x08, 0x00}), ip),
            Status::Datagram},
        {"ethernet padded to 60 bytes", DLT_EN10MB,
            [&] {
                Bytes f = withLinkHeader(ether({0x08, 0x00}), ip);
                // 14 + 32 bytes make 46, so 14 zero bytes follow the packet. The payload must
                // still be 4 bytes long: its size comes from the packet's own length fields, not
                // from the frame's.
                f.resize(60, 0);
                return f;
            }(),
            Status::Datagram},
        {"ARP", DLT_EN10MB, withLinkHeader(ether({0x08, 0x06}), Bytes(28, 0)), Status::Problem},
        {"Linux cooked", DLT_LINUX_SLL, withLinkHeader({0, 0, 0, 1, 0, 6, 1, 2, 3, 4, 5, 6, 0, 0, 0x08, 0x00}, ip),
            Status::Datagram},
        {"raw IP", DLT_RAW, ip, Status::Datagram},
    };
    for (const LinkCase& c : table) {
        SCOPED_TRACE(c.name);
        RawCaptureReader reader;
        ASSERT_TRUE(reader.open(writePcap(dir.file("link.pcap"), c.link, {c.frame}))) << reader.getLastError();
        RawCaptureRecord r;
        ASSERT_EQ(reader.next(r), c.status) << describe(r.problem);
        if (c.status == Status::Datagram) {
            EXPECT_EQ(r.payloadSize, 4u);
            EXPECT_EQ(std::memcmp(r.payload, "/a\0\0", 4), 0);
            EXPECT_EQ(r.destination.port, 25100);
        } else {
            // ARP has an Ethernet type other than IPv4, and is reported like a packet of a wrong
            // IP version.
            EXPECT_EQ(r.problem, PacketProblem::NotIpv4);
        }
        std::filesystem::remove(dir.file("link.pcap"));
    }
}

TEST_F(RawReader, RefusesLinkLayersItCannotRead)
{
    RawCaptureReader reader;
    // libpcap can open this file; the refusal comes from the link type, and the message names it
    // by number, since DLT_IEEE802_11 is 105.
    EXPECT_FALSE(reader.open(writePcap(dir.file("wifi.pcap"), DLT_IEEE802_11, {Bytes(30, 0)})));
    EXPECT_NE(reader.getLastError().find("link type 105"), std::string::npos) << reader.getLastError();
    EXPECT_FALSE(reader.isOpen());
    EXPECT_FALSE(reader.open(dir.file("missing.pcap")));
    EXPECT_FALSE(reader.getLastError().empty());
    EXPECT_FALSE(reader.open(dir.write("text.pcap", "not a capture at all")));
}

TEST_F(RawReader, CutFileEndsInOneError)
{
    const std::string path = writePcap(dir.file("cut.pcap"), DLT_IPV4, {udpPacket("1234"), udpPacket("5678")});
    std::string bytes = testsupport::readFile(path);
    // Each packet is 28 + 4 = 32 bytes. The second record's header promises 32 while 29 are left,
    // and the file header and first record stay whole.
    testsupport::writeFile(path, bytes.substr(0, bytes.size() - 3));
    RawCaptureReader reader;
    ASSERT_TRUE(reader.open(path));
    RawCaptureRecord r;
    EXPECT_EQ(reader.next(r), Status::Datagram);
    EXPECT_EQ(reader.next(r), Status::Error);
    EXPECT_NE(reader.getLastError().find("after record 1: truncated"), std::string::npos) << reader.getLastError();
    // The error is given once and then the end, so a loop that reads until End finishes on a cut
    // file.
    EXPECT_EQ(reader.next(r), Status::End);
}

TEST(CaptureFileKind, ByMagicInBothByteOrders)
{
    struct MagicCase {
        std::string head;
        CaptureFileKind kind;
    };
    // The first four rows are two magic numbers, each in both byte orders. "2510" is how a dump
    // file may begin, and fewer than four bytes match nothing.
    const std::vector<MagicCase> table = {
        {"\xd4\xc3\xb2\xa1", CaptureFileKind::PcapMicroseconds},
        {"\xa1\xb2\xc3\xd4", CaptureFileKind::PcapMicroseconds},
        {"\x4d\x3c\xb2\xa1", CaptureFileKind::PcapNanoseconds},
        {"\xa1\xb2\x3c\x4d", CaptureFileKind::PcapNanoseconds},
        {"\x0a\x0d\x0d\x0a", CaptureFileKind::PcapNg},
        {"2510", CaptureFileKind::None},
        {"\xd4\xc3\xb2", CaptureFileKind::None},
        {"", CaptureFileKind::None},
    };
    for (const MagicCase& c : table)
        EXPECT_EQ(captureFileKind(c.head.data(), c.head.size()), c.kind) << c.head.size();
}

TEST_F(RawReader, KindOfAFileAndReadingThroughAPrefixedStream)
{
    const std::string path = writePcap(dir.file("a.cap"), DLT_IPV4, {udpPacket("one!"), udpPacket("two!")});
    EXPECT_EQ(captureFileKind(path), CaptureFileKind::PcapMicroseconds);
    // The literal is split because "\0" followed by "1" would be read as one octal escape. The
    // length is given since the text holds NUL bytes: 6 + 2 = 8.
    EXPECT_EQ(captureFileKind(dir.write("dump.oscdump",
                  std::string("25100\0"
                              "1\0",
                      8))),
        CaptureFileKind::None);
    EXPECT_EQ(captureFileKind(dir.file("missing")), CaptureFileKind::None);

    // As a reader of standard input does it: the magic read from a pipe, handed back ahead of the rest.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const std::string bytes = testsupport::readFile(path);
    // The whole capture is written before anything reads it, which works because its 120 bytes fit
    // in a pipe's buffer. With the write end then closed, the reader sees an end instead of
    // waiting.
    ASSERT_EQ(::write(fds[1], bytes.data(), bytes.size()), ssize_t(bytes.size()));
    ::close(fds[1]);
    unsigned char head[4];
    // These bytes are gone from the pipe, which cannot seek back; they have to travel on in
    // PrefixedInput.
    ASSERT_EQ(::read(fds[0], head, 4), 4);
    ASSERT_EQ(captureFileKind(head, 4), CaptureFileKind::PcapMicroseconds);
    FILE* stream = openStream(PrefixedInput(fds[0], head, 4));
    ASSERT_NE(stream, nullptr);
    RawCaptureReader reader;
    ASSERT_TRUE(reader.open(stream)) << reader.getLastError();
    RawCaptureRecord r;
    std::string seen;
    // Stops at the first status that is no datagram, so an early error shows as missing text in
    // seen.
    while (reader.next(r) == Status::Datagram)
        seen.append(reinterpret_cast<const char*>(r.payload), r.payloadSize);
    EXPECT_EQ(seen, "one!two!");
    reader.close();
    // The descriptor number is no longer open: closing the reader closed the stream, and the
    // stream its descriptor.
    EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1) << "the stream closes the pipe";
}

}  // namespace
