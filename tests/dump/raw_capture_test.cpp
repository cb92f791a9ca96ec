// Raw capture: writer -> file -> reader, the file as libpcap and tcpdump see it, write failures.
#include "Ipv4Udp.h"
#include "RawCaptureReader.h"
#include "RawCaptureWriter.h"
#include "test_support.h"

#include <fcntl.h>
#include <pcap/pcap.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>

using namespace zentrel::dump;

namespace {

using testsupport::bytePattern;
using testsupport::everyByte;

// Takes raw captures from writer to file to reader. The fixture's writeCases puts a table of
// datagrams into a RawBatch and writes it in one call; the tests then read that file with
// RawCaptureReader, with a byte walk of their own, with tcpdump and with libpcap, so an error that
// writer and reader share still shows. Other tests give the writer targets that refuse data and
// check what it reports and counts afterwards. The last ones check RawBatch's memory and the
// checksum sums directly, without a file.
struct Case {
    const char* name;
    std::string payload;
    RawEndpoint source, destination;
    RawTime time;
};

std::vector<Case> cases()
{
    // The rows sit on limits: ports 1 and 65535, 0 and 999999999 nanoseconds, 0 and 2147483647
    // seconds, an empty payload, and 65507 bytes, which is 65535 less 20 for IP and 8 for UDP. The
    // OSC message is 32 bytes: address 8, type tags 8, the integer 7, the float 0.5 (a question
    // mark is 0x3f), and head padded to 8.
    return {
        {"every byte value", everyByte(), {0x7f000001, 57120}, {0x7f000001, 25100}, {1797751120, 123456789}},
        {"osc message", std::string("/joint\0\0,ifs\0\0\0\0\0\0\0\x07?\0\0\0head\0\0\0\0", 32), {0xc0a80005, 9000},
            {0x0a000001, 25406}, {1797751120, 999999999}},
        {"empty", "", {0x7f000001, 1}, {0x7f000001, 65535}, {0, 0}},
        {"one byte", "x", {0xffffffff, 65535}, {0xe0000001, 25101}, {1, 1}},
        {"5000 bytes", bytePattern(5000), {0x7f000001, 40000}, {0x7f000001, 25200}, {1797751121, 5}},
        {"largest IPv4 payload", bytePattern(65507), {0x01020304, 1234}, {0x05060708, 25300}, {2147483647, 7}},
    };
}

// Leaves the sizes unset, because RawBatch::append takes them from its own arguments.
RawDatagram meta(const Case& c)
{
    RawDatagram d;
    d.received = c.time;
    d.source = c.source;
    d.destination = c.destination;
    return d;
}

// Reads every record; fails the test on anything but datagrams.
std::vector<RawCaptureRecord> readAll(const std::string& path, std::vector<std::string>* payloads)
{
    RawCaptureReader reader;
    EXPECT_TRUE(reader.open(path)) << reader.getLastError();
    std::vector<RawCaptureRecord> out;
    RawCaptureRecord r;
    // Bounds the loop, so a reader that never reports its end fails the comparison in the test and
    // does not hang it.
    for (int guard = 0; guard < 1000; ++guard) {
        auto st = reader.next(r);
        if (st == RawCaptureReader::Status::End)
            break;
        // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and do not
        // compile in a function that returns one.
        EXPECT_EQ(st, RawCaptureReader::Status::Datagram) << describe(r.problem) << reader.getLastError();
        out.push_back(r);
        // r.payload is only a pointer, so the bytes are copied out before the next call to next.
        // The records kept in out should not be used for their payload.
        payloads->emplace_back(reinterpret_cast<const char*>(r.payload), r.payloadSize);
    }
    return out;
}

class RawCaptureFile : public ::testing::Test {
protected:
    // Writes the table as one batch.
    std::string writeCases()
    {
        const std::string path = dir.file("out_20261220071840.pcap");
        RawBatch batch;
        for (const Case& c : table)
            batch.append(meta(c), c.payload.data(), c.payload.size());
        RawCaptureWriter w;
        EXPECT_TRUE(w.create(path)) << w.getLastError();
        EXPECT_TRUE(w.write(batch));
        EXPECT_TRUE(w.close()) << w.getLastError();
        return path;
    }

    testsupport::TempDir dir;
    std::vector<Case> table = cases();
};

TEST_F(RawCaptureFile, RoundTripKeepsTimeEndpointsAndPayloadBitExact)
{
    std::vector<std::string> payloads;
    auto records = readAll(writeCases(), &payloads);
    // Has to stop the test on a mismatch, since the loop indexes records and payloads by the
    // table's positions.
    ASSERT_EQ(records.size(), table.size());
    for (std::size_t i = 0; i < table.size(); ++i) {
        SCOPED_TRACE(table[i].name);
        const RawCaptureRecord& r = records[i];
        // Record numbers start at 1.
        EXPECT_EQ(r.number, i + 1);
        EXPECT_EQ(r.time.seconds, table[i].time.seconds);
        EXPECT_EQ(r.time.nanoseconds, table[i].time.nanoseconds);
        EXPECT_EQ(r.source.address, table[i].source.address);
        EXPECT_EQ(r.source.port, table[i].source.port);
        EXPECT_EQ(r.destination.address, table[i].destination.address);
        EXPECT_EQ(r.destination.port, table[i].destination.port);
        EXPECT_EQ(r.originalPayloadSize, table[i].payload.size());
        EXPECT_EQ(payloads[i], table[i].payload);
        EXPECT_EQ(r.udpChecksum, UdpChecksum::Good);
    }
}

// Walks the file with its own code: nanosecond magic, link type IPv4, and per record the
// lengths and an IPv4 header checksum computed here from scratch.
TEST_F(RawCaptureFile, FileLayoutLengthsAndEveryHeaderChecksum)
{
    const std::string bytes = testsupport::readFile(writeCases());
    // at() throws beyond the end, so a short file fails the test and is not read out of bounds.
    auto u8 = [&](std::size_t at) { return static_cast<unsigned char>(bytes.at(at)); };
    auto le32 = [&](std::size_t at) {
        return std::uint32_t(u8(at)) | std::uint32_t(u8(at + 1)) << 8 | std::uint32_t(u8(at + 2)) << 16
            | std::uint32_t(u8(at + 3)) << 24;
    };
    // The pcap headers are read low byte first, the IP and UDP fields in network order, high byte
    // first; hence two kinds of helper.
    auto be16 = [&](std::size_t at) { return std::uint32_t(u8(at)) << 8 | u8(at + 1); };
    ASSERT_GE(bytes.size(), 24u);
    EXPECT_EQ(le32(0), 0xa1b23c4du);
    EXPECT_EQ(le32(16), 65535u);  // snap length
    EXPECT_EQ(le32(20), 228u);    // LINKTYPE_IPV4

    // The file header is 24 bytes. Each record follows with 16 bytes of its own header, 20 of IP,
    // 8 of UDP and then the payload.
    std::size_t at = 24;
    for (const Case& c : table) {
        SCOPED_TRACE(c.name);
        ASSERT_LE(at + 16 + 28, bytes.size());
        EXPECT_EQ(le32(at), std::uint32_t(c.time.seconds));
        EXPECT_EQ(le32(at + 4), c.time.nanoseconds);
        const std::uint32_t caplen = le32(at + 8);
        EXPECT_EQ(caplen, 28 + c.payload.size());
        // Captured and original length are equal because every datagram of the table is stored
        // whole.
        EXPECT_EQ(le32(at + 12), caplen);
        const std::size_t ip = at + 16;
        // IP version 4 and a header of 5 words, that is 20 bytes without options.
        EXPECT_EQ(u8(ip), 0x45);
        EXPECT_EQ(be16(ip + 2), caplen);        // total length
        EXPECT_EQ(be16(ip + 6), 0x4000u);       // DF
        EXPECT_EQ(u8(ip + 8), 64);              // TTL
        EXPECT_EQ(u8(ip + 9), 17);              // UDP
        EXPECT_EQ(be16(ip + 24), caplen - 20);  // UDP length
        // The sum includes the stored checksum field, so a correct header gives 0xffff once the
        // carries are folded back in: 0x2fffd, for example, becomes 0xfffd + 2 = 0xffff.
        std::uint32_t sum = 0;
        for (std::size_t k = 0; k < 20; k += 2)
            sum += be16(ip + k);
        while (sum >> 16)
            sum = (sum & 0xffff) + (sum >> 16);
        EXPECT_EQ(sum, 0xffffu) << "IPv4 header checksum";
        EXPECT_EQ(bytes.substr(ip + 28, c.payload.size()), c.payload);
        // The next record starts directly behind this one, without padding, and after the last one
        // the position has to be the end of the file.
        at = ip + caplen;
    }
    EXPECT_EQ(at, bytes.size());
}

TEST_F(RawCaptureFile, TcpdumpListsEveryDatagramWithPortsLengthsAndGoodChecksums)
{
    const std::string path = writeCases();
    auto r = testsupport::run({"tcpdump", "-nn", "-vv", "-r", path}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("bad"), std::string::npos) << r.out;
    // "IP (tos 0x0, ttl 64, id 0, offset 0, flags [DF], proto UDP (17), length 284)\n
    //     127.0.0.1.57120 > 127.0.0.1.25100: [udp sum ok] UDP, length 256"
    std::regex line(
        R"(proto UDP \(17\), length (\d+)\)\s+(\d+\.\d+\.\d+\.\d+)\.(\d+) > (\d+\.\d+\.\d+\.\d+)\.(\d+): \[udp sum ok\] UDP, length (\d+))");
    // The matches point into r.out, which must stay unchanged while they are used. Group 1 is the
    // IP total length, 3 and 5 are the ports, and 6 is the payload length.
    std::vector<std::smatch> found;
    for (std::sregex_iterator it(r.out.begin(), r.out.end(), line), end; it != end; ++it)
        found.push_back(*it);
    // A datagram whose line lacks the good checksum text does not match the pattern at all, so it
    // shows up here as a missing one.
    ASSERT_EQ(found.size(), table.size()) << r.out;
    for (std::size_t i = 0; i < table.size(); ++i) {
        SCOPED_TRACE(table[i].name);
        EXPECT_EQ(std::stoul(found[i][1]), 28 + table[i].payload.size());
        EXPECT_EQ(std::stoul(found[i][3]), table[i].source.port);
        EXPECT_EQ(std::stoul(found[i][5]), table[i].destination.port);
        EXPECT_EQ(std::stoul(found[i][6]), table[i].payload.size());
    }
    // The loop does not compare the address groups, so one line is checked here with both its
    // addresses.
    EXPECT_NE(r.out.find("192.168.0.5.9000 > 10.0.0.1.25406"), std::string::npos);
}

TEST_F(RawCaptureFile, LibpcapReadsNanosecondTimesAndLinkType)
{
    const std::string path = writeCases();
    char err[PCAP_ERRBUF_SIZE];
    pcap_t* p = pcap_open_offline_with_tstamp_precision(path.c_str(), PCAP_TSTAMP_PRECISION_NANO, err);
    ASSERT_NE(p, nullptr) << err;
    EXPECT_EQ(pcap_datalink(p), DLT_IPV4);
    EXPECT_EQ(pcap_get_tstamp_precision(p), PCAP_TSTAMP_PRECISION_NANO);
    pcap_pkthdr* h;
    const u_char* data;
    ASSERT_EQ(pcap_next_ex(p, &h, &data), 1);
    // With nanosecond precision requested, libpcap puts nanoseconds into tv_usec. The value is
    // that of the table's first row.
    EXPECT_EQ(h->ts.tv_usec, 123456789);
    pcap_close(p);
}

// A receive cut short, and a payload beyond what IPv4 can carry: stored as far as possible,
// the length on the wire kept, and the reader says the datagram is not whole.
TEST_F(RawCaptureFile, CutPayloadsKeepTheirLengthOnTheWire)
{
    const std::string path = dir.file("cut.pcap");
    const std::string big = bytePattern(70000);
    RawDatagram d;
    d.source = {0x7f000001, 1000};
    d.destination = {0x7f000001, 25100};
    RawBatch batch;
    // Stores 100 bytes and records 5000 as the length on the wire. The next call gives no such
    // length, so the 70000 bytes handed over count as the original size.
    batch.append(d, big.data(), 100, 5000);
    batch.append(d, big.data(), big.size());
    RawCaptureWriter w;
    ASSERT_TRUE(w.create(path));
    ASSERT_TRUE(w.write(batch));
    ASSERT_TRUE(w.close());

    RawCaptureReader reader;
    ASSERT_TRUE(reader.open(path));
    RawCaptureRecord r;
    ASSERT_EQ(reader.next(r), RawCaptureReader::Status::Problem);
    EXPECT_EQ(r.problem, PacketProblem::Truncated);
    EXPECT_EQ(r.payloadSize, 100u);
    EXPECT_EQ(r.originalPayloadSize, 5000u);
    // The UDP checksum covers the whole payload, so it cannot be checked when part of it is
    // absent.
    EXPECT_EQ(r.udpChecksum, UdpChecksum::Unchecked);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.payload), 100), big.substr(0, 100));

    // A problem concerns one record only; the reader goes on to the next.
    ASSERT_EQ(reader.next(r), RawCaptureReader::Status::Problem);
    EXPECT_EQ(r.problem, PacketProblem::Truncated);
    EXPECT_EQ(r.payloadSize, maxUdpPayloadSize);
    EXPECT_EQ(r.originalPayloadSize, 70000u);  // from the record's length: the UDP length field cannot say it
    EXPECT_EQ(reader.next(r), RawCaptureReader::Status::End);
}

TEST_F(RawCaptureFile, CreateNeverOverwrites)
{
    const std::string path = dir.write("taken.pcap", "keep me");
    RawCaptureWriter w;
    EXPECT_FALSE(w.create(path));
    EXPECT_FALSE(w.isOpen());
    EXPECT_EQ(w.lastErrno(), EEXIST);
    EXPECT_EQ(w.getLastError(), "create: File exists");
    RawDatagram d;
    // Without an open file, write returns false and the existing file stays as it was.
    EXPECT_FALSE(w.write(d, nullptr));
    EXPECT_EQ(testsupport::readFile(path), "keep me");

    // The same writer can try again after a failed create, and the new error replaces the old one.
    EXPECT_FALSE(w.create(dir.file("missing/folder.pcap")));
    EXPECT_EQ(w.lastErrno(), ENOENT);
}

TEST_F(RawCaptureFile, HeaderThatCannotBeWrittenFailsTheStartAndTheErrorIsKept)
{
    RawCaptureWriter w;
    // /dev/full is a Linux device that can be opened, but every write to it fails with ENOSPC.
    const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(w.adopt(fd)) << "the header is flushed at once";
    EXPECT_FALSE(w.good());
    EXPECT_EQ(w.lastErrno(), ENOSPC);
    EXPECT_EQ(w.getLastError(), "write header: No space left on device");
    const std::string payload = bytePattern(2000);
    RawDatagram d;
    // From here each call fails, yet the message stays that of the first failure, the one that
    // explains the rest.
    EXPECT_FALSE(w.write(d, reinterpret_cast<const unsigned char*>(payload.data())));
    EXPECT_FALSE(w.flush());
    EXPECT_FALSE(w.close());
    EXPECT_EQ(w.getLastError(), "write header: No space left on device");
    EXPECT_EQ(w.storedCount(), 0u);
    // close reports failure but still leaves the writer closed.
    EXPECT_FALSE(w.isOpen());
}

// A pipe that takes its 64 KiB and then refuses more: the count stops at the last datagram the
// system took whole, a datagram cut by the failure is not counted, nothing after the gap is written.
TEST_F(RawCaptureFile, StoredCountStopsAtTheLastDatagramTakenWhole)
{
    int ends[2];
    // The write end is made non-blocking on the next line: nobody reads while the test writes, so
    // a blocking write to the full pipe would wait for ever, where this one fails with EAGAIN.
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    ::fcntl(ends[1], F_SETFL, O_NONBLOCK);
    RawCaptureWriter w;
    ASSERT_TRUE(w.adopt(ends[1])) << w.getLastError();
    const std::string payload = bytePattern(100);  // 16 + 28 + 100 bytes in the file
    RawDatagram d;
    d.size = d.originalSize = static_cast<std::uint32_t>(payload.size());
    bool failed = false;
    // 1000 datagrams of 144 bytes are 144000 bytes, more than twice what the pipe takes, so the
    // failure comes before the loop runs out.
    int written = 0;
    for (; written < 1000 && !failed; ++written)
        failed = !w.write(d, reinterpret_cast<const unsigned char*>(payload.data()));
    // Asks for a flush only if no write has failed yet, as the writer may still be holding data
    // back.
    failed = failed || !w.flush();
    ASSERT_TRUE(failed);
    EXPECT_EQ(w.lastErrno(), EAGAIN);
    // The writer took over the descriptor in adopt and closes it here, even though close reports
    // failure. The read loop below relies on that: with the write end still open, read would wait
    // and not return 0 at the end.
    EXPECT_FALSE(w.close());

    std::string bytes;
    char chunk[8192];
    for (ssize_t n; (n = ::read(ends[0], chunk, sizeof chunk)) > 0;)
        bytes.append(chunk, static_cast<std::size_t>(n));
    ::close(ends[0]);
    ASSERT_GT(bytes.size(), 24u + 144u);
    ASSERT_LT(bytes.size(), 24u + 144u * 1000u);
    // If the pipe takes exactly 65536 bytes, 65512 remain after the file header: 454 whole
    // datagrams and 136 bytes of the next. A remainder of 0 would mean that no datagram was cut,
    // and the case would go untested.
    EXPECT_NE((bytes.size() - 24) % 144, 0u) << "the pipe took part of a datagram: " << bytes.size();
    EXPECT_EQ(w.storedCount(), (bytes.size() - 24) / 144) << "of " << bytes.size() << " bytes";
    // written also counts the call that failed and any datagrams accepted but not passed on to the
    // system.
    EXPECT_LT(w.storedCount(), static_cast<std::uint64_t>(written));
}

// A capture without datagrams is a valid file as soon as it is created, open or closed.
TEST_F(RawCaptureFile, EmptyCaptureIsValidFromTheStart)
{
    const std::string path = dir.file("empty.pcap");
    RawCaptureWriter w;
    ASSERT_TRUE(w.create(path)) << w.getLastError();
    // The first pass looks at the file while the writer has it open and closes it at the end; the
    // second looks at the closed file. Its own close, on a writer already closed, has to succeed
    // too.
    for (const char* state : {"open", "closed"}) {
        SCOPED_TRACE(state);
        EXPECT_EQ(testsupport::readFile(path).size(), 24u);
        auto r = testsupport::run({"tcpdump", "-nn", "-r", path}, dir.path());
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "");
        std::vector<std::string> payloads;
        EXPECT_TRUE(readAll(path, &payloads).empty());
        EXPECT_TRUE(w.close());
    }
}

TEST(RawBatch, AppendsWithinReservedRoomWithoutMovingAndClearKeepsIt)
{
    RawBatch batch;
    // Room for 8 datagrams and 1024 payload bytes; the test uses all 8 and 74 bytes, so nothing
    // has to grow.
    batch.reserve(8, 1024);
    RawDatagram d;
    d.source.port = 1;
    batch.append(d, "abcd", 4);
    const unsigned char* first = batch.payload(batch[0]);
    for (int i = 0; i < 7; ++i)
        batch.append(d, "0123456789", 10);
    // The same address as before the seven appends shows that the payload storage was not
    // reallocated.
    EXPECT_EQ(batch.payload(batch[0]), first);
    EXPECT_EQ(batch.count(), 8u);
    EXPECT_EQ(batch.payloadBytes(), 74u);
    // One payload of 4 bytes and two of 10 lie before this one: 4 + 20 = 24.
    EXPECT_EQ(batch[3].offset, 24u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(batch.payload(batch[3])), batch[3].size), "0123456789");
    EXPECT_EQ(batch[3].originalSize, 10u);
    batch.clear();
    EXPECT_TRUE(batch.empty());
    batch.append(d, "wxyz", 4);
    // clear drops the contents but not the memory, so the first payload lands at the same address
    // again.
    EXPECT_EQ(batch.payload(batch[0]), first);

    RawBatch other;
    other.swap(batch);
    EXPECT_TRUE(batch.empty());
    EXPECT_EQ(other.count(), 1u);
}

TEST(Ipv4Checksum, KnownHeader)
{
    // 192.168.0.1 -> 192.168.0.199, UDP, total length 0x73: checksum 0xb861
    const unsigned char h[20] = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11, 0x00, 0x00, 0xc0, 0xa8,
        0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
    // Bytes 10 and 11, the checksum field, are zero in h. The words add up to 0x2479c, which folds
    // to 0x479e, and its complement is 0xb861.
    EXPECT_EQ(finishChecksum(onesComplementAdd(0, h, sizeof h)), 0xb861);
}

// Sums of every length up to a word or two past each step, from odd and even starts, after a sum with
// a carry; the values are those of a plain 16-bit network-order sum.
TEST(Ipv4Checksum, EveryLengthAndStart)
{
    // The starting sum 0x1fffe folds to 0xffff, which counts as zero in ones' complement, so an
    // empty range gives 0x0000. An odd last byte is the high half of a word: the single byte 0x07
    // adds 0x0700 and gives 0xf8ff.
    const struct {
        std::size_t size, start;
        std::uint16_t checksum;
    } cases[] = {{0, 0, 0x0000}, {0, 1, 0x0000}, {0, 3, 0x0000}, {1, 0, 0xf8ff}, {1, 1, 0x75ff}, {1, 3, 0x6fff},
        {2, 0, 0xf875}, {2, 1, 0x75f2}, {2, 3, 0x6fec}, {3, 0, 0xeb75}, {3, 1, 0xe5f1}, {3, 3, 0xd9eb}, {7, 0, 0xbe4f},
        {7, 1, 0xb3c4}, {7, 3, 0x9bb2}, {8, 0, 0xbdb3}, {8, 1, 0xb3a5}, {8, 3, 0x9b8d}, {9, 0, 0x9eb3}, {9, 1, 0x11a5},
        {9, 3, 0xf38c}, {15, 0, 0x1bbb}, {15, 1, 0x0722}, {15, 3, 0xd6f7}, {16, 0, 0x1b07}, {16, 1, 0x06eb},
        {16, 3, 0xd6ba}, {17, 0, 0xe406}, {17, 1, 0x4cea}, {17, 3, 0x16ba}, {63, 0, 0x6f57}, {63, 1, 0x1376},
        {63, 3, 0x52bc}, {64, 0, 0x6f13}, {64, 1, 0x12af}, {64, 3, 0x51ef}, {65, 0, 0xa812}, {65, 1, 0xc8ae},
        {65, 3, 0x01ef}, {1471, 0, 0x1036}, {1471, 1, 0x7216}, {1471, 3, 0x31dc}, {65507, 0, 0x3111},
        {65507, 1, 0xe137}, {65507, 3, 0x3492}};
    const std::string bytes = bytePattern(70000);
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    for (const auto& c : cases)
        EXPECT_EQ(finishChecksum(onesComplementAdd(0x1fffe, data + c.start, c.size)), c.checksum)
            << c.size << " bytes from " << c.start;
    // Each of the 32753 full words is 0xffff and adds nothing after folding. The odd byte is left
    // as 0xff00, whose complement is 0x00ff.
    const std::vector<unsigned char> ones(65507, 0xff);
    EXPECT_EQ(finishChecksum(onesComplementAdd(0, ones.data(), ones.size())), 0x00ff);
}

}  // namespace
