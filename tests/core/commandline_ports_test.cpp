// The executable with -p/--ports, --control and --bind, on ports 15100-15299 of its own:
// each command line listens on exactly the ports it names, over what configuration.xml says,
// says its mode, and its dump holds what was sent; a refused one binds nothing.

#include "commandline_e2e_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

using testsupport::AppProcess;
using testsupport::configuration;
using testsupport::Packet;
using testsupport::TempDir;
using testsupport::UdpSender;
using testsupport::waitFor;
using namespace testsupport;

namespace {

std::string message(const char* address, int value)
{
    Packet p;
    *p << osc::BeginMessage(address) << value << osc::EndMessage;
    return p.bytes();
}

// The local addresses of the IPv4 UDP sockets on port, as /proc/net/udp writes them
// ("0100007F" for 127.0.0.1, "00000000" for every address). A socket counts once by its inode:
// read while other tests open and close sockets, the table can give a line twice.
std::vector<std::string> localAddresses(int port)
{
    std::map<std::string, std::string> byInode;
    std::ifstream in("/proc/net/udp");
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        const std::size_t colon = local.find(':');
        if (colon != std::string::npos && std::stoi(local.substr(colon + 1), nullptr, 16) == port)
            byInode[inode] = local.substr(0, colon);
    }
    std::vector<std::string> found;
    for (const auto& [inode, address] : byInode)
        found.push_back(address);
    return found;
}

struct PortsRun {
    const char* name;
    std::vector<std::string> args;
    std::string config;     // configuration.xml; empty: none
    std::set<int> bound;    // every port the process holds, control port included
    std::string mode;       // the start-up line, without "zentrel: " and the data folder
    int control;            // > 0: /START goes there before the data
    std::vector<int> data;  // one message to each, in the recorders' order
    bool loopbackOnly;      // every socket bound to 127.0.0.1 alone
};

void PrintTo(const PortsRun& c, std::ostream* os)
{
    *os << c.name;
}

class PortsRunTest : public ::testing::TestWithParam<PortsRun> { };

TEST_P(PortsRunTest, ListensOnTheChosenPortsAndRecordsThem)
{
    const PortsRun& c = GetParam();
    TempDir dir;
    AppProcess app(dir);
    if (!c.config.empty())
        testsupport::writeFile(app.dataDir() + "/configuration.xml", c.config);
    app.start(c.args);
    ASSERT_TRUE(waitFor([&] { return testsupport::boundUdpPorts(app.pid()) == c.bound; })) << app.stderrText();
    const std::string modeLine = c.mode + "; data folder data/";
    ASSERT_TRUE(waitFor([&] {
        const auto lines = zentrelLines(app.stderrText());
        return std::find(lines.begin(), lines.end(), modeLine) != lines.end();
    })) << app.stderrText();
    for (int port : c.bound)
        EXPECT_EQ(localAddresses(port), std::vector<std::string>{c.loopbackOnly ? "0100007F" : "00000000"}) << port;

    UdpSender sender;
    if (c.control > 0) {
        sender.send(c.control, message("/START", 0));
        ASSERT_TRUE(waitFor([&] { return app.stderrText().find("zentrel: recording to ") != std::string::npos; }))
            << app.stderrText();
    }
    for (std::size_t i = 0; i < c.data.size(); ++i)
        sender.send(c.data[i], message("/m", static_cast<int>(i)));
    // Each port's datagram received before the end: the summary then counts them all.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(app.terminate(), 0);

    const auto files = testsupport::listFiles(app.dataDir(), ".oscdump");
    ASSERT_EQ(files.size(), 1u) << app.stderrText();
    std::map<std::string, std::string> recorded;  // value -> port
    for (const std::string& record : testsupport::dumpRecords(testsupport::readFile(app.dataDir() + "/" + files[0]))) {
        const auto f = testsupport::fields(record);
        ASSERT_GE(f.size(), 7u);
        EXPECT_EQ(f[4], "/m");
        recorded[f[6]] = f[0];
    }
    std::map<std::string, std::string> sent;
    std::vector<std::string> summary;
    // With a control port the summary also counts what came outside a take.
    const std::string outside = c.control > 0 ? ", outside 0" : "";
    for (std::size_t i = 0; i < c.data.size(); ++i) {
        sent[std::to_string(i)] = std::to_string(c.data[i]);
        summary.push_back(
            "port " + std::to_string(c.data[i]) + ": received 1, rejected 0, dropped 0, lost 0" + outside);
    }
    EXPECT_EQ(recorded, sent);
    const std::string n = std::to_string(c.data.size());
    summary.push_back("total: received " + n + ", rejected 0, dropped 0, lost 0" + outside);
    auto lines = zentrelLines(app.stderrText(), true);
    lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(std::min(lines.size(), summary.size())));
    EXPECT_EQ(lines, summary) << "the summary names the chosen ports, in their order";
}

INSTANTIATE_TEST_SUITE_P(CommandLine, PortsRunTest,
    ::testing::Values(PortsRun{"one port, no file", {"-p", "15101"}, "", {15101},
                          "recording at once on 1 port (--ports)", 0, {15101}, false},
        // The file's grid and control port give way: its control port is one of the listed ports.
        PortsRun{"a list over a file with a control port", {"--ports", "15112,15113-15114,15112"},
            configuration(15112, 15010, 1, 1), {15112, 15113, 15114}, "recording at once on 3 ports (--ports)", 0,
            {15112, 15113, 15114}, false},
        PortsRun{"a list over a file that only listens", {"-p", "15121"}, configuration(0, 15020, 0, 1), {15121},
            "recording at once on 1 port (--ports)", 0, {15121}, false},
        // --control alone keeps the file's grid.
        PortsRun{"control over a file", {"--control", "15139"}, configuration(-1, 15030, 1, 1), {15130, 15131, 15139},
            "control port 15139: waiting for /START, listening on 2 ports", 15139, {15130, 15131}, false},
        PortsRun{"control and a list, no file", {"-p", "15141", "--control=15149"}, "", {15141, 15149},
            "control port 15149: waiting for /START, listening on 1 port (--ports)", 15149, {15141}, false},
        PortsRun{"bound to loopback", {"--bind", "127.0.0.1", "-p", "15151,15152", "--control", "15159"},
            configuration(15158, 15050, 0, 1), {15151, 15152, 15159},
            "control port 15159: waiting for /START, listening on 2 ports at 127.0.0.1 (--ports)", 15159,
            {15151, 15152}, true},
        PortsRun{"bound to loopback, recording at once", {"-p", "15161", "--bind=127.0.0.1"}, "", {15161},
            "recording at once on 1 port at 127.0.0.1 (--ports)", 0, {15161}, true}),
    [](const ::testing::TestParamInfo<PortsRun>& info) { return "row" + std::to_string(info.index); });

// Refused with status 1 and one line before any UDP port is bound.
TEST(CommandLinePorts, RefusedBeforeAnyPortIsBound)
{
    const struct Case {
        std::vector<std::string> args;
        std::string line;
    } cases[] = {
        {{"-p", "15201-15203", "--control", "15202"}, "zentrel: control port 15202: also a data port; choose another"},
        {{"--control", "15211", "--ports", "15211"}, "zentrel: control port 15211: also a data port; choose another"},
        // 192.0.2.0/24 is for documentation: never an address of this machine.
        {{"--bind", "192.0.2.1", "-p", "15212"},
            "zentrel: bind address 192.0.2.1: not an address of this machine; choose another"},
    };
    TempDir dir;
    AppProcess copy(dir);
    for (const Case& c : cases) {
        Finished run = runToEnd(dir, c.args);
        ASSERT_NE(run.trace.find("+++ exited with"), std::string::npos) << run.err;
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_NE(run.err.find(c.line + "\n"), std::string::npos) << run.err;
        // Reading the machine's addresses binds a netlink socket; no IPv4 socket is bound.
        std::istringstream trace(run.trace);
        for (std::string call; std::getline(trace, call);)
            EXPECT_FALSE(call.find("bind(") != std::string::npos && call.find("AF_INET") != std::string::npos) << call;
        EXPECT_TRUE(testsupport::listFiles(copy.dataDir(), ".oscdump").empty());
    }
}

TEST(CommandLinePorts, OpenFileLimitCountsTheListedPorts)
{
    TempDir dir;
    AppProcess app(dir);
    app.limitOpenFiles(64);
    app.start({"-p", "15220-15269"});
    EXPECT_EQ(app.signalAndWait(0), 1) << app.stderrText();
    const auto lines = zentrelLines(app.stderrText());
    ASSERT_FALSE(lines.empty()) << app.stderrText();
    EXPECT_EQ(lines.back().rfind("50 ports need ", 0), 0u) << lines.back();
    EXPECT_TRUE(testsupport::listFiles(app.dataDir(), ".oscdump").empty());
}

TEST(CommandLinePorts, ListedPortHeldByAnotherProgramIsLeftToIt)
{
    TempDir dir;
    AppProcess app(dir);
    testsupport::UdpSocket holder(15281);
    ASSERT_TRUE(holder.bound());
    app.start({"-p", "15281,15282"});
    ASSERT_TRUE(waitFor([&] { return testsupport::boundUdpPorts(app.pid()) == std::set<int>{15282}; }))
        << app.stderrText();
    const std::string mode = "recording at once on 1 port (--ports); data folder data/";
    ASSERT_TRUE(waitFor([&] {
        const auto lines = zentrelLines(app.stderrText());
        return std::find(lines.begin(), lines.end(), mode) != lines.end();
    })) << app.stderrText();
    EXPECT_EQ(app.terminate(), 0);
    const auto lines = zentrelLines(app.stderrText());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "data port 15281: in use by another program; not recording on it"),
        lines.end())
        << app.stderrText();
}

}  // namespace
