// zentrel-replay --dry-run: sends nothing, opens no socket, does not wait, and lists exactly
// what a real run with the same options sends.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "capture_test_util.h"
#include "DumpWriter.h"
#include "test_support.h"

using namespace zentrel;
using testsupport::CapturedDatagram;
using testsupport::oscPacket;

namespace {

const std::string kReplay = ZENTREL_REPLAY_PATH;
constexpr int64_t kSecond = 1797751120;

struct Line {
    double atMs = 0;
    int port = 0;
    size_t size = 0;
    std::string address;  // up to the first blank of the last field
};

std::vector<Line> parseListing(const std::string& out)
{
    std::vector<Line> lines;
    std::istringstream in(out);
    for (std::string text; std::getline(in, text);) {
        Line l;
        std::string ms, dest, bytes;
        std::istringstream f(text);
        f >> l.atMs >> ms >> dest >> l.size >> bytes >> l.address;
        EXPECT_EQ(ms, "ms") << text;
        EXPECT_EQ(bytes, "bytes") << text;
        EXPECT_EQ(dest.rfind("127.0.0.1:", 0), 0u) << text;
        l.port = std::atoi(dest.c_str() + dest.find(':') + 1);
        lines.push_back(l);
    }
    return lines;
}

class ReplayDryRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(a_.bound() && b_.bound());
        // recorded 1000 ports below the receivers, sent with --port-offset 1000
        const uint32_t pa = a_.port() - 1000u, pb = b_.port() - 1000u;
        // in recorded time, 80 ms apart: capture /c/x, /a/one, /b/two, /a/sym (lossy), capture
        // "not osc", /b/three, capture bundle /c/in, /a/four
        std::string bytes;
        dump::appendRecord(bytes, testsupport::make(pa, 80, "/a/one", "if", {dump::intValue(1), real("0.5")}));
        dump::appendRecord(bytes, testsupport::make(pb, 160, "/b/two", "s", {dump::stringValue("x")}));
        dump::appendRecord(bytes, testsupport::make(pa, 240, "/a/sym", "S", {}));
        dump::appendRecord(bytes, testsupport::make(pb, 400, "/b/three", "i", {dump::intValue(3)}));
        dump::appendRecord(bytes, testsupport::make(pa, 560, "/a/four", "", {}));
        dump_ = dir_.write("d.oscdump", bytes);
        pcap_ = dir_.file("c.pcap");
        // capture times count from its first datagram
        ASSERT_EQ(testsupport::writeCapture(pcap_,
                      {at(0, pa, oscPacket([](auto& p) { p << osc::BeginMessage("/c/x") << osc::EndMessage; })),
                          at(320, pb, "not osc"), at(480, pa, oscPacket([](auto& p) {
                              p << osc::BeginBundleImmediate << osc::BeginMessage("/c/in") << osc::EndMessage
                                << osc::EndBundle;
                          }))}),
            "");
    }

    static dump::Value real(const char* text)
    {
        dump::Value v;
        v.tag = 'f';
        v.real = std::atof(text);
        v.text = text;
        return v;
    }

    static CapturedDatagram at(int ms, uint32_t port, std::string payload)
    {
        CapturedDatagram d;
        d.seconds = kSecond;
        d.nanoseconds = uint32_t(ms) * 1000000u;
        d.port = uint16_t(port);
        d.payload = std::move(payload);
        return d;
    }

    testsupport::TempDir dir_;
    testsupport::UdpSocket a_, b_;
    std::string dump_, pcap_;
};

struct Arrival {
    int64_t atNs;
    int port;
    std::string payload;
};

TEST_F(ReplayDryRun, ListingEqualsWhatARealRunSends)
{
    const std::string b = std::to_string(b_.port() - 1000);
    const struct {
        std::vector<std::string> args;
        size_t expected;
    } cases[] = {
        {{}, 7},
        {{"--speed", "2"}, 7},
        {{"--from", "0.3", "--to", "0.5"}, 3},
        {{"--port", b}, 3},
        {{"--address", "/a/*"}, 2},
        {{"--address", "/c/in", "--send-lossy"}, 1},
        {{"--send-lossy"}, 8},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {kReplay, "--port-offset", "1000"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(dump_);
        args.push_back(pcap_);
        std::string what = c.args.empty() ? "(plain)" : c.args[0];
        std::vector<std::string> dry = args;
        dry.insert(dry.begin() + 1, "--dry-run");
        auto listed = testsupport::run(dry, dir_.path(), 5000);
        ASSERT_EQ(listed.status, 0) << what << ": " << listed.err;
        const std::vector<Line> lines = parseListing(listed.out);
        ASSERT_EQ(lines.size(), c.expected) << what << "\n" << listed.out;

        auto real = testsupport::run(args, dir_.path(), 5000);
        ASSERT_EQ(real.status, 0) << what << ": " << real.err;
        EXPECT_EQ(real.err, listed.err) << what;  // the same summary line
        // The run has ended, so what it sent is queued: each socket waits for the datagrams listed
        // for it, then only briefly for one more than listed.
        std::vector<Arrival> got;
        for (testsupport::UdpSocket* s : {&a_, &b_}) {
            const auto listedHere
                = std::count_if(lines.begin(), lines.end(), [&](const Line& l) { return l.port == s->port(); });
            std::string payload;
            for (int i = 0; i < 10 && s->receive(payload, i < listedHere ? 300 : 50); ++i)
                got.push_back({s->arrivalStampNs(), s->port(), payload});
        }
        // By the kernel's stamps: a run that fell behind on a loaded machine sends several in one millisecond.
        std::stable_sort(got.begin(), got.end(), [](auto& x, auto& y) { return x.atNs < y.atNs; });
        // What is sent, where and in which order; the listed times themselves are checked by the
        // golden listings, and a real run's timing by the replay tests (a loaded machine sends late).
        ASSERT_EQ(got.size(), lines.size()) << what;
        for (size_t i = 0; i < lines.size(); ++i) {
            EXPECT_EQ(lines[i].port, got[i].port) << what << " #" << i;
            EXPECT_EQ(lines[i].size, got[i].payload.size()) << what << " #" << i;
            const std::string shown = lines[i].address == "malformed" ? "not osc" : lines[i].address;
            EXPECT_NE(got[i].payload.find(shown), std::string::npos) << what << " #" << i << ": " << shown;
        }
    }
}

TEST_F(ReplayDryRun, ListingFormat)
{
    auto r = testsupport::run(
        {kReplay, "--dry-run", "--speed", "4", "--port-offset", "1000", dump_, pcap_}, dir_.path(), 5000);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string a = std::to_string(a_.port()), b = std::to_string(b_.port());
    EXPECT_EQ(r.out,
        "0.000 ms  127.0.0.1:" + a
            + "  12 bytes  /c/x\n"
              "20.000 ms  127.0.0.1:"
            + a
            + "  20 bytes  /a/one ,if\n"
              "40.000 ms  127.0.0.1:"
            + b
            + "  16 bytes  /b/two ,s\n"
              "80.000 ms  127.0.0.1:"
            + b
            + "  7 bytes  malformed\n"
              "100.000 ms  127.0.0.1:"
            + b
            + "  20 bytes  /b/three ,i\n"
              "120.000 ms  127.0.0.1:"
            + a
            + "  32 bytes  /c/in\n"
              "140.000 ms  127.0.0.1:"
            + a + "  12 bytes  /a/four ,\n");
    EXPECT_EQ(r.err, "zentrel-replay: sent 7 messages, skipped 1 (values not recorded: 1 symbol (S))\n");
}

// No socket and no waiting: a dump spanning 1000 s of recorded time is listed at once, and
// while the input is still being written the process holds no socket (a real run does).
TEST_F(ReplayDryRun, OpensNoSocketAndDoesNotWait)
{
    std::string first, second;
    dump::appendRecord(first, testsupport::make(a_.port(), 0, "/a", "", {}));
    dump::appendRecord(second, testsupport::make(a_.port(), 1000000, "/b", "", {}));
    const std::string bytes = first + second;
    const std::string slow = dir_.write("slow.oscdump", bytes);
    const int64_t start = testsupport::nowMs();
    auto r = testsupport::run({kReplay, "--dry-run", slow}, dir_.path(), 5000);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_LT(testsupport::nowMs() - start, 4000);
    EXPECT_NE(r.out.find("1000000.000 ms"), std::string::npos) << r.out;

    auto socketsOf = [](pid_t pid) {
        int n = 0;
        const std::string dir = "/proc/" + std::to_string(pid) + "/fd/";
        for (int fd = 0; fd < 64; ++fd) {
            char link[256];
            const ssize_t len = readlink((dir + std::to_string(fd)).c_str(), link, sizeof link - 1);
            n += len > 0 && std::string(link, size_t(len)).rfind("socket:", 0) == 0;
        }
        return n;
    };
    for (const bool dry : {false, true}) {
        const std::string fifo = dir_.file(dry ? "dry.fifo" : "real.fifo");
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        std::vector<std::string> args = {kReplay, "--asap", fifo};
        if (dry)
            args.insert(args.begin() + 1, "--dry-run");
        testsupport::Child replay(args, dir_.path());
        const int w = open(fifo.c_str(), O_WRONLY);
        ASSERT_GE(w, 0);
        // the first record; the process then waits for the rest
        ASSERT_EQ(write(w, first.data(), first.size()), ssize_t(first.size()));
        if (dry) {
            usleep(300000);
            EXPECT_EQ(socketsOf(replay.pid()), 0);
        } else {
            EXPECT_TRUE(testsupport::waitFor([&] { return socketsOf(replay.pid()) > 0; }));
        }
        EXPECT_EQ(write(w, second.data(), second.size()), ssize_t(second.size()));
        close(w);
        EXPECT_EQ(replay.wait(5000), 0) << replay.err();
    }
}

// Under strace, when present: no socket call at all, and no sleep.
TEST_F(ReplayDryRun, MakesNoSocketOrSleepCall)
{
    if (system("strace -f -o /dev/null true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "strace not available or not permitted";
    const std::string trace = dir_.file("trace");
    // LeakSanitizer cannot run under ptrace; the other tests cover leaks
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string noLeakCheck
        = "ASAN_OPTIONS=" + std::string(asan ? asan : "") + (asan ? ":" : "") + "detect_leaks=0";
    auto r = testsupport::run({"env", noLeakCheck, "strace", "-f", "-o", trace, "-e",
                                  "trace=socket,sendto,sendmsg,sendmmsg,nanosleep,clock_nanosleep", kReplay,
                                  "--dry-run", "--port-offset", "1000", dump_, pcap_},
        dir_.path(), 10000);
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream in(testsupport::readFile(trace));
    for (std::string line; std::getline(in, line);)
        EXPECT_NE(line.find("+++ exited"), std::string::npos) << line;
}

}  // namespace
