// The pcap follower, fed a file a few bytes at a time, and the fingerprint that tells a file
// replaced, cut or rewritten from one that only grew.
#include "CaptureFollower.h"
#include "Ipv4Udp.h"
#include "ReadFingerprint.h"
#include "test_support.h"

#include <fcntl.h>
#include <pcap/pcap.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

using namespace zentrel::dump;
using Status = CaptureFollower::Status;

namespace {

using Bytes = std::string;

// The conversion to char keeps the low byte of each shift. 0xa1b2c3d4 goes out as a1 b2 c3 d4 in
// big endian and as d4 c3 b2 a1 in little endian.
void put32(Bytes& out, std::uint32_t v, bool bigEndian)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(char(bigEndian ? v >> (24 - 8 * i) : v >> (8 * i)));
}

// Only the low 16 bits of v are written: 4 becomes 00 04 in big endian, 04 00 in little endian.
void put16(Bytes& out, std::uint32_t v, bool bigEndian)
{
    out.push_back(char(bigEndian ? v >> 8 : v));
    out.push_back(char(bigEndian ? v : v >> 8));
}

struct Layout {
    bool bigEndian = false;
    bool nanoseconds = false;
    std::uint32_t link = 228;  // LINKTYPE_IPV4
    unsigned major = 2;
};

Bytes fileHeader(const Layout& l)
{
    Bytes h;
    // The magic number carries both choices: its value tells the time precision, and the order of
    // its bytes the byte order of all other header fields.
    put32(h, l.nanoseconds ? 0xa1b23c4d : 0xa1b2c3d4, l.bigEndian);
    put16(h, l.major, l.bigEndian);
    put16(h, 4, l.bigEndian);
    put32(h, 0, l.bigEndian);
    put32(h, 0, l.bigEndian);
    // The snapshot length, the limit that the oversized record in ErrorsEndTheFile breaks.
    put32(h, 65535, l.bigEndian);
    put32(h, l.link, l.bigEndian);
    return h;
}

// One record of an IPv4 UDP datagram to port 25100 carrying payload.
Bytes record(const Layout& l, std::uint32_t seconds, std::uint32_t fraction, const std::string& payload)
{
    // 28 bytes of headers: 20 for IPv4 without options and 8 for UDP.
    std::vector<unsigned char> packet(28 + payload.size());
    // The payload goes in before the header is written, because the header writer is handed a
    // pointer to it.
    std::memcpy(packet.data() + 28, payload.data(), payload.size());
    writeIpv4UdpHeader(
        packet.data(), {0x7f000001, 4000}, {0x7f000001, 25100}, packet.data() + 28, payload.size(), payload.size());
    Bytes r;
    put32(r, seconds, l.bigEndian);
    put32(r, fraction, l.bigEndian);
    // Captured length and original length are equal, so the packet counts as captured whole.
    put32(r, std::uint32_t(packet.size()), l.bigEndian);
    put32(r, std::uint32_t(packet.size()), l.bigEndian);
    r.append(reinterpret_cast<const char*>(packet.data()), packet.size());
    return r;
}

class CaptureFollow : public ::testing::Test {
protected:
    testsupport::TempDir dir;
};

// Each byte order and time precision, the file written one byte at a time: Pending until a
// header or a record is whole, then the datagram with its time (seconds unsigned).
TEST_F(CaptureFollow, EveryLayoutReadByteByByte)
{
    for (bool bigEndian : {false, true}) {
        for (bool nanoseconds : {false, true}) {
            SCOPED_TRACE(std::string(bigEndian ? "big" : "little") + (nanoseconds ? " ns" : " us"));
            Layout l;
            l.bigEndian = bigEndian;
            l.nanoseconds = nanoseconds;
            // The largest fraction a second can have in each unit, to catch a wrong scale or a
            // carry into the seconds.
            const std::uint32_t fraction = nanoseconds ? 999999999 : 999999;
            const Bytes bytes = fileHeader(l) + record(l, 0xffffffff, fraction, "/one") + record(l, 7, 0, "/two");
            // The file starts empty, so open has to succeed before there is even a file header.
            const std::string path = dir.write("f.pcap", "");
            CaptureFollower f;
            std::string err;
            ASSERT_TRUE(f.open(path, err)) << err;
            RawCaptureRecord r;
            std::vector<std::string> got;
            for (char b : bytes) {
                // The inner loop has already taken whatever was complete, so nothing may be ready
                // before the next byte arrives. Asking again at each step also shows that Pending
                // loses no partial data.
                EXPECT_EQ(f.next(r), Status::Pending);
                testsupport::appendFile(path, std::string(1, b));
                while (true) {
                    const Status s = f.next(r);
                    if (s != Status::Datagram)
                        break;
                    got.push_back(std::string(reinterpret_cast<const char*>(r.payload), r.payloadSize) + " "
                        + std::to_string(r.time.seconds) + "." + std::to_string(r.time.nanoseconds) + " #"
                        + std::to_string(r.number));
                }
            }
            // 0xffffffff seconds is 4294967295, where a signed reading would give -1. The
            // microsecond fraction 999999 comes out as 999999000 nanoseconds.
            const std::string first = nanoseconds ? "/one 4294967295.999999999 #1" : "/one 4294967295.999999000 #1";
            EXPECT_EQ(got, (std::vector<std::string>{first, "/two 7.0 #2"}));
            EXPECT_FALSE(f.changed());
        }
    }
}

TEST_F(CaptureFollow, ErrorsEndTheFile)
{
    Layout oldVersion;
    oldVersion.major = 1;
    Layout user;
    user.link = 147;  // LINKTYPE_USER0
    Layout l;
    // A valid file header and then a record header alone. With no packet bytes after it, the error
    // has to come from the length 300000 itself; a follower that first waited for the data would
    // stay Pending.
    Bytes huge = fileHeader(l);
    put32(huge, 1, false);
    put32(huge, 0, false);
    put32(huge, 300000, false);
    put32(huge, 300000, false);
    const struct {
        const char* name;
        Bytes bytes;
        std::string error;
    } cases[] = {
        {"not pcap", "\n\r\r\n" + Bytes(40, '\0'), "not a pcap file"},
        {"version 1", fileHeader(oldVersion), "pcap version 1 is not read"},
        {"link type", fileHeader(user), unsupportedLinkError(147)},
        {"captured length", huge, "after record 0: captured length 300000 is larger than the snapshot length 65535"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.write("e.pcap", c.bytes);
        CaptureFollower f;
        std::string err;
        ASSERT_TRUE(f.open(path, err)) << err;
        RawCaptureRecord r;
        // Open accepts each of these files; the contents are judged only by the first next.
        EXPECT_EQ(f.next(r), Status::Error);
        EXPECT_EQ(f.getLastError(), c.error);
        // An error is final: asking again gives the same status and does not go on to later bytes.
        EXPECT_EQ(f.next(r), Status::Error);
    }
    // A file that is not there fails in open instead, with the system's own text.
    CaptureFollower none;
    std::string err;
    EXPECT_FALSE(none.open(dir.file("missing.pcap"), err));
    EXPECT_EQ(err, "No such file or directory");
}

// Damage in a record is a Problem, as with RawCaptureReader; reading goes on.
TEST_F(CaptureFollow, DamagedRecordIsAProblemAndReadingGoesOn)
{
    Layout l;
    Bytes bad = record(l, 1, 0, "/bad");
    // 16 bytes of record header, then byte 11 of the packet, the low byte of the checksum.
    // Flipping one bit leaves the lengths alone, so the next record can still be found.
    bad[16 + 11] ^= 1;  // IPv4 header checksum
    const std::string path = dir.write("d.pcap", fileHeader(l) + bad + record(l, 2, 0, "/ok"));
    CaptureFollower f;
    std::string err;
    ASSERT_TRUE(f.open(path, err));
    RawCaptureRecord r;
    EXPECT_EQ(f.next(r), Status::Problem);
    EXPECT_EQ(r.problem, PacketProblem::BadIpv4Checksum);
    EXPECT_EQ(f.next(r), Status::Datagram);
    // The damaged record was number 1: problems are counted too, so numbers match positions in the
    // file.
    EXPECT_EQ(r.number, 2u);
    EXPECT_EQ(f.next(r), Status::Pending);
}

// Only growth leaves a file unchanged; rewind reads the file now at the path from its start.
TEST_F(CaptureFollow, FingerprintTellsGrowthFromOtherChanges)
{
    const std::string start(2000, 'a');
    // "cut" is one byte shorter than what was read. "last byte read rewritten, longer" has 2004
    // bytes with only byte 2000 differing in the part read, so neither the size nor the start
    // gives it away. "removed" is expected to be no change.
    const struct {
        const char* name;
        std::function<void(const std::string&)> change;
        bool changed;
    } cases[] = {
        {"unchanged", [](const std::string&) {}, false},
        {"grown", [](const std::string& p) { testsupport::appendFile(p, "more"); }, false},
        {"cut", [&](const std::string& p) { testsupport::writeFile(p, start.substr(0, 1999)); }, true},
        {"first byte rewritten", [&](const std::string& p) { testsupport::writeFile(p, "b" + start.substr(1)); }, true},
        {"last byte read rewritten, longer",
            [&](const std::string& p) { testsupport::writeFile(p, start.substr(0, 1999) + "bcdef"); }, true},
        {"replaced by the same bytes",
            [&](const std::string& p) {
                // Writing a second file and renaming it over the path puts a different file there
                // with equal contents, so comparing bytes alone would miss it.
                const std::string other = p + ".new";
                testsupport::writeFile(other, start);
                std::rename(other.c_str(), p.c_str());
            },
            true},
        {"removed", [](const std::string& p) { std::remove(p.c_str()); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.write("fp", start);
        // Opened before the change and kept open, so after a rename it still refers to the old
        // file while the path names the new one.
        const int fd = ::open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        ReadFingerprint seen;
        seen.start(fd);
        char buf[700];
        // The 2000 bytes arrive as 700, 700 and 600, so the fingerprint has to be right across
        // several adds.
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
            seen.add(buf, size_t(n));
        EXPECT_EQ(seen.bytes(), 2000u);
        // Checked before the change as well, so that a true result below can only come from the
        // change.
        EXPECT_FALSE(seen.changed(fd, path));
        c.change(path);
        EXPECT_EQ(seen.changed(fd, path), c.changed);
        ::close(fd);
    }
}

TEST_F(CaptureFollow, RewindReadsTheReplacementFromItsStart)
{
    Layout l;
    const std::string path = dir.write("r.pcap", fileHeader(l) + record(l, 1, 0, "/old"));
    CaptureFollower f;
    std::string err;
    ASSERT_TRUE(f.open(path, err));
    RawCaptureRecord r;
    // Moves the follower past the first record, so that rewind has a position and a record count
    // to reset.
    ASSERT_EQ(f.next(r), Status::Datagram);
    const std::string other = dir.write("other.pcap", fileHeader(l) + record(l, 5, 0, "/new") + record(l, 6, 0, "/x"));
    ASSERT_EQ(std::rename(other.c_str(), path.c_str()), 0);
    EXPECT_TRUE(f.changed());
    f.rewind();
    // After rewind the new file is the one compared against, so the same replacement is not
    // reported twice.
    EXPECT_FALSE(f.changed());
    ASSERT_EQ(f.next(r), Status::Datagram);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.payload), r.payloadSize), "/new");
    // Numbering starts again with the new file; going on from the old one would give 2.
    EXPECT_EQ(r.number, 1u);
    EXPECT_EQ(f.next(r), Status::Datagram);
    EXPECT_EQ(f.next(r), Status::Pending);
}

}  // namespace
