// zentrel-replay of raw captures: every payload bit for bit, to its recorded port, at its
// recorded timing.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "capture_test_util.h"
#include "DumpWriter.h"
#include "test_support.h"

using namespace zentrel;
using testsupport::CapturedDatagram;
using testsupport::oscPacket;

namespace {

// Each test binds two UDP receivers, writes a capture or dump into a temporary directory, runs the
// replay executable on it and compares what arrives, and often the exit status and stderr text.
// The receivers are bound before the replay starts, so datagrams wait in their socket queues until
// receive() reads them, even after the process has ended. A test's runs share both sockets, so
// what one run sent has to be read before the next run is judged, or leftovers would be counted
// for the wrong run.
const std::string kReplay = ZENTREL_REPLAY_PATH;
constexpr int64_t kSecond = 1797751120;

struct Received {
    std::string payload;
    // Compared with testsupport::nowMs() in the timing test, so both have to count on the same
    // clock.
    int64_t atMs = 0;
};

class ReplayCapture : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so no test sends to a port that was
    // not bound.
    void SetUp() override { ASSERT_TRUE(a_.bound() && b_.bound()); }

    // A datagram ms after the capture's first second, to a receiver's port.
    static CapturedDatagram at(int ms, const testsupport::UdpSocket& to, std::string payload)
    {
        CapturedDatagram d;
        d.seconds = kSecond + ms / 1000;
        // For ms = 1200 this gives one second more and 200000123 ns. The 123 is the same in every
        // datagram, so the distances between them stay whole milliseconds. ms must not be
        // negative, because its remainder is converted to unsigned.
        d.nanoseconds = uint32_t(ms % 1000) * 1000000u + 123;
        d.port = to.port();
        d.payload = std::move(payload);
        return d;
    }

    // Up to n datagrams, each within waitMs of the last.
    static std::vector<Received> receive(testsupport::UdpSocket& s, size_t n, int waitMs = 2000)
    {
        std::vector<Received> got;
        Received r;
        // The count is tested first, so nothing is waited for after the nth datagram. A timeout
        // ends the loop and returns fewer than n; callers that must rule out extra datagrams ask
        // for one more than they expect.
        while (got.size() < n && s.receive(r.payload, waitMs)) {
            r.atMs = s.arrivalMs();
            got.push_back(r);
        }
        return got;
    }

    static std::vector<std::string> payloads(const std::vector<Received>& got)
    {
        std::vector<std::string> p;
        for (const Received& r : got)
            p.push_back(r.payload);
        return p;
    }

    // Tests refer to these datagrams by index: 0, 2, 4 and 5 go to the first receiver, 1 and 3 to
    // the second. Changing their order, ports or 40 ms spacing changes the expected payloads and
    // summary counts of several tests.
    std::vector<CapturedDatagram> mixed()
    {
        // The encoded message is 4988 bytes: 8 for the padded address, 4 for the type tag, 4 for
        // the blob length and 4972 of data, which needs no padding.
        std::string big = oscPacket([](auto& p) {
            std::string blob(4972, '\0');
            for (size_t i = 0; i < blob.size(); ++i)
                blob[i] = char(i);
            p << osc::BeginMessage("/big") << osc::Blob(blob.data(), osc::osc_bundle_element_size_t(blob.size()))
              << osc::EndMessage;
        });
        // The double in the first entry is the next one above 1.0, so a detour through a float or
        // a rounded text would change its bits. The "/bad" entry gives its length, 13, because of
        // the embedded zero bytes; it ends after one argument byte and is not a multiple of four
        // long, so it cannot be rebuilt from parsed values. The entry at 160 ms is an empty
        // datagram.
        return {
            at(0, a_,
                oscPacket([](auto& p) { p << osc::BeginMessage("/a") << 1.0000000000000002 << osc::EndMessage; })),
            at(40, b_, oscPacket([](auto& p) {
                // The outer bundle has an explicit time tag that must arrive unchanged. "/deep"
                // lies one bundle further down, which the --address "/deep" case depends on.
                p << osc::BeginBundle(osc::uint64(12345)) << osc::BeginMessage("/in") << "x" << osc::EndMessage
                  << osc::BeginBundleImmediate << osc::BeginMessage("/deep") << osc::EndMessage << osc::EndBundle
                  << osc::EndBundle;
            })),
            at(80, a_, std::string("/bad\0\0\0\0,q\0\0\x01", 13)),
            at(120, b_, big),
            at(160, a_, std::string()),
            at(200, a_, oscPacket([](auto& p) { p << osc::BeginMessage("/z") << osc::EndMessage; })),
        };
    }

    std::string write(const std::string& name, const std::vector<CapturedDatagram>& d)
    {
        const std::string path = dir_.file(name);
        // writeCapture() returns an error text, empty on success. ASSERT_EQ cannot be used in a
        // function that returns a value, so a failed write is recorded and the test goes on.
        EXPECT_EQ(testsupport::writeCapture(path, d), "");
        return path;
    }

    testsupport::TempDir dir_;
    testsupport::UdpSocket a_, b_;
};

TEST_F(ReplayCapture, SendsEveryPayloadBitForBitAtTheRecordedTiming)
{
    const auto sent = mixed();
    const std::string f = write("out_1.pcap", sent);
    const int64_t start = testsupport::nowMs();
    testsupport::Child replay({kReplay, f}, dir_.path());
    // Reading one socket after the other loses nothing: the second receiver's datagrams stay
    // queued meanwhile.
    auto atA = receive(a_, 4), atB = receive(b_, 2);
    EXPECT_EQ(replay.wait(5000), 0) << replay.err();
    // The malformed and the empty datagram count as sent messages too; neither is skipped.
    EXPECT_EQ(replay.err(), "zentrel-replay: sent 6 messages, skipped 0\n");
    EXPECT_EQ(
        payloads(atA), (std::vector<std::string>{sent[0].payload, sent[2].payload, sent[4].payload, sent[5].payload}));
    EXPECT_EQ(payloads(atB), (std::vector<std::string>{sent[1].payload, sent[3].payload}));
    ASSERT_EQ(atA.size(), 4u);
    // The last is due 200 ms after the first; the first may itself be late on a loaded machine,
    // so the schedule is checked from the launch, which comes before the first send.
    EXPECT_GE(atA[3].atMs - start, 190);
    // An arrival before the launch would mean that the two clocks differ, and the check above
    // would prove nothing.
    EXPECT_GE(atA[0].atMs, start);
}

TEST_F(ReplayCapture, SpeedPortOffsetAndSelection)
{
    const auto sent = mixed();
    // recorded 1000 ports below the receivers
    auto shifted = sent;
    // A receiver on port 40000 is recorded as 39000, and --port-offset 1000 leads back to it. The
    // original list stays untouched for the expected payloads.
    for (auto& d : shifted)
        d.port = uint16_t(d.port - 1000);
    const std::string f = write("shifted.pcap", shifted);
    auto r = testsupport::run({kReplay, "--speed", "4", "--port-offset", "1000", f}, dir_.path());
    EXPECT_EQ(r.status, 0) << r.err;
    // Besides checking the count, these two reads empty the queues before the selection cases
    // below.
    EXPECT_EQ(payloads(receive(a_, 4, 500)).size(), 4u);
    EXPECT_EQ(payloads(receive(b_, 2, 500)), (std::vector<std::string>{sent[1].payload, sent[3].payload}));

    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> atA, atB;
        const char* summary;
    };
    // The first case shows that --from is inclusive and --to exclusive: of the datagrams at 0, 40,
    // 80, 120, 160 and 200 ms, those at 40, 80 and 120 are sent. The second shows that --port is
    // compared with the recorded port, before the offset is added.
    const Case cases[] = {
        {{"--from", "0.04", "--to", "0.16"}, {sent[2].payload}, {sent[1].payload, sent[3].payload},
            "sent 3 messages, skipped 0, 3 not selected"},
        {{"--port", std::to_string(b_.port() - 1000)}, {}, {sent[1].payload, sent[3].payload},
            "sent 2 messages, skipped 0, 4 not selected"},
        // any message inside a bundle selects it; malformed and empty datagrams have no address
        {{"--address", "/deep"}, {}, {sent[1].payload}, "sent 1 message, skipped 0, 5 not selected"},
        {{"--address", "/{a,z,big}"}, {sent[0].payload, sent[5].payload}, {sent[3].payload},
            "sent 3 messages, skipped 0, 3 not selected"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {kReplay, "--asap", "--port-offset", "1000"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(f);
        auto run = testsupport::run(args, dir_.path());
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, std::string("zentrel-replay: ") + c.summary + "\n") << c.args[0];
        // One more than expected is asked for, so a surplus datagram makes the lists differ. With
        // nothing expected it still waits for one, which proves that none came.
        EXPECT_EQ(payloads(receive(a_, c.atA.size() + 1, 300)), c.atA) << c.args[0];
        EXPECT_EQ(payloads(receive(b_, c.atB.size() + 1, 300)), c.atB) << c.args[0];
    }
}

// Dump records go by elapsed time, capture datagrams by the time since the first one.
TEST_F(ReplayCapture, DumpsAndCapturesMergeByRecordedTime)
{
    const std::string pcap = write("c.pcap",
        {at(0, a_, oscPacket([](auto& p) { p << osc::BeginMessage("/c/0") << osc::EndMessage; })),
            at(50, a_, oscPacket([](auto& p) { p << osc::BeginMessage("/c/50") << osc::EndMessage; }))});
    std::string bytes;
    dump::appendRecord(bytes, testsupport::make(a_.port(), 30, "/d/30", "", {}));
    const std::string dump = dir_.write("d.oscdump", bytes);
    const std::string fifo = dir_.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // files, and each kind read once: on standard input with the other from a FIFO
    const std::string shells[] = {"'" + kReplay + "' --speed 2 '" + pcap + "' '" + dump + "'",
        "cat '" + pcap + "' > '" + fifo + "' & cat '" + dump + "' | '" + kReplay + "' --speed 2 '" + fifo + "' -",
        "cat '" + dump + "' > '" + fifo + "' & cat '" + pcap + "' | '" + kReplay + "' --speed 2 - '" + fifo + "'"};
    for (const std::string& shell : shells) {
        auto r = testsupport::run({"sh", "-c", shell}, dir_.path(), 5000);
        EXPECT_EQ(r.status, 0) << shell << ": " << r.err;
        auto got = payloads(receive(a_, 3, 500));
        ASSERT_EQ(got.size(), 3u) << shell;
        // An OSC message begins with its address, so comparing the prefix identifies it without
        // regard to padding and type tags.
        EXPECT_EQ(got[0].substr(0, 4), "/c/0") << shell;
        EXPECT_EQ(got[1].substr(0, 5), "/d/30") << shell;
        EXPECT_EQ(got[2].substr(0, 5), "/c/50") << shell;
    }
}

TEST_F(ReplayCapture, StandardInputLoopAndRecordsThatAreNoDatagram)
{
    const auto sent = mixed();
    const std::string f = write("in.pcap", sent);
    auto piped = testsupport::run({"sh", "-c", "cat '" + f + "' | '" + kReplay + "' --asap -"}, dir_.path(), 5000);
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(payloads(receive(a_, 4, 500)).size(), 4u);
    EXPECT_EQ(payloads(receive(b_, 2, 500)).size(), 2u);

    testsupport::Child loop({kReplay, "--asap", "--loop", "--loop-gap", "50", f}, dir_.path());
    // Eight datagrams are two passes of four. The last datagram of a pass goes to this receiver,
    // so the eighth marks the end of the second pass.
    auto twice = receive(a_, 8, 1000);
    // The loop does not end by itself; a termination signal has to lead to exit status 0.
    loop.signal(SIGTERM);
    EXPECT_EQ(loop.wait(5000), 0) << loop.err();
    ASSERT_EQ(twice.size(), 8u);
    EXPECT_EQ(twice[4].payload, sent[0].payload);
    // Index 3 is the last arrival of the first pass and index 4 the first of the second. The bound
    // leaves 5 ms of tolerance below the 50 ms gap.
    EXPECT_GE(twice[4].atMs - twice[3].atMs, 45);

    // a record cut short is damage, reported as zentrel-cat does; the rest is still sent
    CapturedDatagram cut = sent[0];
    // The record now claims more than the 16 bytes its payload has.
    cut.originalSize = 200;
    const std::string cutFile = write("cut.pcap", {cut, sent[5]});
    auto r = testsupport::run({kReplay, "--asap", cutFile}, dir_.path());
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err,
        "zentrel-replay: " + cutFile + ": record 1: datagram not captured whole; left out\n"
            + "zentrel-replay: sent 1 message, skipped 1 (1 captured records that are no whole UDP datagram)\n");
    EXPECT_EQ(payloads(receive(a_, 2, 300)), std::vector<std::string>{sent[5].payload});
}

// Records that hold no whole UDP datagram, in a capture taken by another tool: both tools
// report the damaged ones alike and exit with 1; other protocols are no damage. zentrel-replay
// still sends every good datagram, in order.
TEST_F(ReplayCapture, DamagedRecordsAreReportedAsZentrelCatDoes)
{
    using testsupport::UdpFrame;
    const std::string good = oscPacket([](auto& p) { p << osc::BeginMessage("/good") << osc::EndMessage; });
    // Offsets count from the IPv4 header, which is 20 bytes long: byte 11 belongs to its checksum
    // and byte 25 is the low byte of the UDP length. That checksum does not cover the UDP header,
    // so the length case needs no refresh.
    const struct {
        const char* name;
        void (*change)(UdpFrame&);
        const char* report;  // "" for none
    } cases[] = {
        {"clean", [](UdpFrame&) {}, ""},
        {"bad IPv4 header checksum", [](UdpFrame& f) { f[11] ^= 1; }, "bad IPv4 header checksum"},
        {"fragment",
            [](UdpFrame& f) {
                // Sets the "more fragments" flag and leaves the fragment offset at zero.
                f[6] = 0x20;
                // Without a new checksum the record would also have a bad header checksum, and the
                // case would no longer test fragments alone.
                testsupport::refreshIpv4Checksum(f);
            },
            "IPv4 fragment"},
        {"UDP length past the packet", [](UdpFrame& f) { f[25] += 1; }, "bad UDP header"},
        {"TCP",
            [](UdpFrame& f) {
                f[9] = 6;
                testsupport::refreshIpv4Checksum(f);
            },
            ""},
    };
    std::vector<UdpFrame> frames;
    std::string catErr, replayErr;
    size_t reported = 0;
    for (const auto& c : cases) {
        frames.push_back(testsupport::ipv4UdpFrame(good, a_.port()));
        c.change(frames.back());
        // a good datagram after each
        frames.push_back(testsupport::ipv4UdpFrame(good, a_.port()));
        if (*c.report) {
            // Records are numbered from 1 and two frames were just added, so the changed one is
            // size - 1: the second case has four frames by now and reports record 3.
            const std::string line = ": record " + std::to_string(frames.size() - 1) + ": " + c.report + "; left out\n";
            catErr += "zentrel-cat: " + dir_.file("damaged.pcap") + line;
            replayErr += "zentrel-replay: " + dir_.file("damaged.pcap") + line;
            ++reported;
        }
    }
    const std::string f = dir_.file("damaged.pcap");
    ASSERT_EQ(testsupport::writeFrames(f, frames), "");
    auto shown = testsupport::run({ZENTREL_CAT_PATH, f}, dir_.path());
    EXPECT_EQ(shown.status, 1);
    EXPECT_EQ(shown.err, catErr);
    auto sent = testsupport::run({kReplay, "--asap", f}, dir_.path());
    EXPECT_EQ(sent.status, 1);
    // Six sent are the five good followers and the "clean" frame. Four skipped are the three
    // damaged records and the TCP one, which is counted here although it gets no line of its own.
    EXPECT_EQ(sent.err,
        replayErr + "zentrel-replay: sent 6 messages, skipped 4 (4 captured records that are no whole UDP datagram)\n");
    EXPECT_EQ(payloads(receive(a_, 7, 300)), std::vector<std::string>(6, good));
    // Guards against a table without reports, where the expected error texts would hold no record
    // lines.
    EXPECT_EQ(reported, 3u);
}

}  // namespace
