// File rotation end to end: numbered messages sent on three ports while the recorder
// switches files by size or by time; zentrel-cat of every file gives each message once,
// in order per port, the closed lines add up, and each raw capture rotates with its dump.
// Ports 21000-21502: a run's base, its control port at base + 50, its data ports from base + 100.

#include "raw_capture_read.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using testsupport::CapturedRecord;
using testsupport::readCapture;

using namespace std::chrono_literals;
using testsupport::AppProcess;
using testsupport::Packet;
using testsupport::TempDir;
using testsupport::UdpSender;
using testsupport::waitFor;

namespace {

constexpr int portCount = 3;

struct RotationRun {
    const char* name;
    std::vector<std::string> args;
    int base;      // dataport setting: data ports base + 100 ..; control base + 50; 0: no configuration
    int messages;  // per port
    std::chrono::milliseconds pause;  // after every 4 messages per port
    std::size_t minFiles;
};

std::ostream& operator<<(std::ostream& out, const RotationRun& run)
{
    return out << run.name;
}

std::string message(const char* address, int value)
{
    Packet p;
    *p << osc::BeginMessage(address) << value << osc::EndMessage;
    return p.bytes();
}

// A closed line: the dump's path and records, the capture's path and datagrams (empty, 0 without).
struct Closed {
    std::string dump;
    std::uint64_t records = 0;
    std::string pcap;
    std::uint64_t datagrams = 0;
};

std::vector<Closed> closedLines(const std::string& err)
{
    static const std::regex line("zentrel: closed (\\S+): (\\d+) records?, \\d+ bytes?(; (\\S+): (\\d+) datagrams?)?");
    std::vector<Closed> closed;
    std::istringstream in(err);
    std::string text;
    std::smatch m;
    while (std::getline(in, text)) {
        if (text.rfind("zentrel: closed ", 0) != 0)
            continue;
        EXPECT_TRUE(std::regex_match(text, m, line)) << "complete and in the usual form: " << text;
        if (m.empty())
            continue;
        closed.push_back({m[1], std::stoull(m[2]), m[4], m[5].matched ? std::stoull(m[5]) : 0});
    }
    return closed;
}

std::size_t count(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

class RotationE2eTest : public ::testing::TestWithParam<RotationRun> {
protected:
    int port(int index) const { return GetParam().base != 0 ? GetParam().base + 100 + index : 25100 + index; }
    TempDir dir;
    AppProcess app{dir};
};

TEST_P(RotationE2eTest, EveryMessageOnceInOrderAcrossTheFiles)
{
    const RotationRun& run = GetParam();
    const bool raw = std::find(run.args.begin(), run.args.end(), "--raw") != run.args.end();
    const int control = run.base + 50;
    if (run.base != 0)
        testsupport::writeFile(
            app.dataDir() + "/configuration.xml", testsupport::configuration(control, run.base, portCount - 1, 1));
    app.start(run.args);
    // The control port is bound after the data ports: /START is sent once it is.
    std::set<int> ports{port(0), port(1), port(2)};
    if (run.base != 0)
        ports.insert(control);
    ASSERT_TRUE(waitFor([&] { return testsupport::udpPortsBound(app.pid(), ports); }, 10s)) << app.stderrText();
    UdpSender sender;
    if (run.base != 0)
        sender.send(control, message("/START", 0));
    // Recording at once, the recorders start after their ports are bound: the mode line follows them.
    ASSERT_TRUE(waitFor([&] {
        const std::string err = app.stderrText();
        return count(err, "zentrel: recording to ") == 1 && (run.base != 0 || count(err, "recording at once") == 1);
    })) << app.stderrText();

    std::thread sending([&] {
        for (int k = 0; k < run.messages; ++k) {
            for (int p = 0; p < portCount; ++p)
                sender.send(port(p), message("/seq", k));
            if (k % 4 == 3)
                std::this_thread::sleep_for(run.pause);
        }
    });
    sending.join();
    const std::uint64_t sent = std::uint64_t(run.messages) * portCount;
    std::this_thread::sleep_for(300ms);
    if (run.base != 0) {
        // /STOP closes the file being written; no rotation follows it.
        sender.send(control, message("/STOP", 0));
        ASSERT_TRUE(waitFor([&] {
            const std::string err = app.stderrText();
            return count(err, "zentrel: closed ") == count(err, "zentrel: recording to ");
        })) << app.stderrText();
        if (std::find(run.args.begin(), run.args.end(), "--rotate-time") != run.args.end()) {
            const std::size_t files = count(app.stderrText(), "zentrel: recording to ");
            std::this_thread::sleep_for(1200ms);
            EXPECT_EQ(count(app.stderrText(), "zentrel: recording to "), files) << "a period after /STOP";
        }
    }
    EXPECT_EQ(app.terminate(), 0) << app.stderrText();

    const std::string err = app.stderrText();
    EXPECT_NE(err.find("zentrel: total: received " + std::to_string(sent) + ", rejected 0, dropped 0, lost 0"),
        std::string::npos)
        << err;
    const std::vector<Closed> closed = closedLines(err);
    ASSERT_GE(closed.size(), run.minFiles) << err;
    EXPECT_EQ(count(err, "zentrel: recording to "), closed.size()) << err;
    std::uint64_t records = 0, datagrams = 0;
    std::vector<std::string> paths;
    for (const Closed& c : closed) {
        records += c.records;
        datagrams += c.datagrams;
        paths.push_back(dir.path() + "/" + c.dump);
    }
    EXPECT_EQ(records, sent);
    EXPECT_EQ(testsupport::listFiles(app.dataDir(), ".oscdump").size(), closed.size());

    // The files in the order they were written.
    std::string command = ZENTREL_CAT_PATH;
    for (const std::string& path : paths)
        command += " '" + path + "'";
    const testsupport::RunResult cat = testsupport::run({"sh", "-c", command}, dir.path());
    ASSERT_EQ(cat.status, 0) << cat.err;
    std::map<int, int> next;
    std::istringstream lines(cat.out);
    std::string line;
    std::uint64_t printed = 0;
    while (std::getline(lines, line)) {
        int recordPort = 0, seq = -1;
        char address[16] = {};
        ASSERT_EQ(std::sscanf(line.c_str(), "%d %*d %*s %15s i %d", &recordPort, address, &seq), 3) << line;
        EXPECT_STREQ(address, "/seq");
        ASSERT_EQ(seq, next[recordPort]) << "port " << recordPort << ": once each, in order";
        ++next[recordPort];
        ++printed;
    }
    EXPECT_EQ(printed, sent);
    for (int p = 0; p < portCount; ++p)
        EXPECT_EQ(next[port(p)], run.messages) << port(p);

    if (!raw)
        return;
    // Each capture has its dump's stem and datagrams; together they hold every datagram once.
    EXPECT_EQ(datagrams, sent);
    std::map<int, int> nextRaw;
    for (const Closed& c : closed) {
        EXPECT_EQ(c.pcap, c.dump.substr(0, c.dump.size() - 8) + ".pcap");
        const std::vector<CapturedRecord> captured = readCapture(dir.path() + "/" + c.pcap);
        EXPECT_EQ(captured.size(), c.datagrams) << c.pcap;
        EXPECT_EQ(c.datagrams, c.records) << c.pcap << ": one message per datagram";
        for (const CapturedRecord& r : captured) {
            ASSERT_EQ(r.payload.size(), 16u);
            const auto* tail = reinterpret_cast<const unsigned char*>(r.payload.data()) + 12;
            const int seq = int(tail[0]) << 24 | int(tail[1]) << 16 | int(tail[2]) << 8 | int(tail[3]);
            ASSERT_EQ(seq, nextRaw[r.destination.port]) << c.pcap << ": port " << r.destination.port;
            ++nextRaw[r.destination.port];
        }
    }
    for (int p = 0; p < portCount; ++p)
        EXPECT_EQ(nextRaw[port(p)], run.messages) << port(p);
}

INSTANTIATE_TEST_SUITE_P(Rotation, RotationE2eTest,
    ::testing::Values(RotationRun{"size", {"--rotate-size", "8K"}, 21000, 1500, 2ms, 8},
        RotationRun{"time", {"--rotate-time", "1"}, 21200, 1200, 9ms, 3},
        RotationRun{"sizeRaw", {"--raw", "--rotate-size=16K"}, 21400, 1500, 2ms, 4},
        RotationRun{"atOnce", {"--rotate-size", "8K", "--rotate-time", "1s"}, 0, 1200, 3ms, 4}),
    [](const ::testing::TestParamInfo<RotationRun>& info) { return std::string(info.param.name); });

}  // namespace
