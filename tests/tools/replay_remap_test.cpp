// zentrel-replay's port remapping: --to-port over all, --port-map before --port-offset.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "capture_test_util.h"
#include "DumpWriter.h"
#include "test_support.h"

using namespace zentrel;
using testsupport::CapturedDatagram;
using testsupport::oscPacket;

namespace {

// The path is a macro set by the build. The tests start this program as a separate process and
// judge it by its exit status, its output and the datagrams it sends.
const std::string kReplay = ZENTREL_REPLAY_PATH;
constexpr int64_t kSecond = 1797751120;

// The recorded port is kept in the address, so a message still shows where it came from after its
// destination has been remapped.
std::string portAddress(int port)
{
    return "/p/" + std::to_string(port);
}

// A dump and a capture of one message on each port, 1 ms apart, in port order.
void writeTake(const testsupport::TempDir& dir, const std::vector<int>& ports)
{
    std::string dump;
    std::vector<CapturedDatagram> datagrams;
    // The argument k is the position in the port list. Both files get the same messages, so one
    // list of expected results serves for the dump and the capture.
    for (size_t k = 0; k < ports.size(); ++k) {
        dump::appendRecord(dump,
            testsupport::make(
                uint32_t(ports[k]), int32_t(100 + k), portAddress(ports[k]), "i", {dump::intValue(int(k))}));
        CapturedDatagram d;
        d.seconds = kSecond;
        // One millisecond per message. This must stay below a full second, so it holds for up to
        // 1000 ports; 28 ports reach 27000000.
        d.nanoseconds = uint32_t(k) * 1000000u;
        d.port = uint16_t(ports[k]);
        d.payload = oscPacket(
            [&](auto& p) { p << osc::BeginMessage(portAddress(ports[k]).c_str()) << int(k) << osc::EndMessage; });
        datagrams.push_back(d);
    }
    dir.write("take.oscdump", dump);
    // A fatal assertion returns from this helper only, and needs it to be void; the calling test
    // carries on.
    ASSERT_EQ(testsupport::writeCapture(dir.file("take.pcap"), datagrams), "");
}

// The destination port of each line of a --dry-run listing ("0.000 ms  127.0.0.1:PORT  ...").
std::vector<int> destinations(const std::string& listing)
{
    std::vector<int> ports;
    std::istringstream lines(listing);
    std::string line;
    while (std::getline(lines, line)) {
        // The first colon is the one before the port, as neither the time nor the IPv4 address
        // contains one. stoi then stops at the first character that is not a digit.
        const size_t colon = line.find(':');
        ports.push_back(std::stoi(line.substr(colon + 1)));
    }
    return ports;
}

TEST(ReplayRemap, ToPortOverridesPortMapWhichComesBeforePortOffset)
{
    testsupport::TempDir dir;
    writeTake(dir, {22100, 22101, 22102});
    // With offset 10 and 22101=9000, port 22100 becomes 22110 but 22101 becomes 9000, not 9010,
    // whichever option comes first. A map for port 1 changes nothing, since no message was
    // recorded there.
    const struct {
        std::vector<std::string> args;
        std::vector<int> sentTo;
    } cases[] = {
        {{}, {22100, 22101, 22102}},
        {{"--port-offset", "-100"}, {22000, 22001, 22002}},
        {{"--port-map", "22101=9000"}, {22100, 9000, 22102}},
        {{"--port-map", "22101=9000", "--port-map", "22102=9001"}, {22100, 9000, 9001}},
        // the offset applies to the ports the map does not name, not to the mapped ones
        {{"--port-offset", "10", "--port-map", "22101=9000"}, {22110, 9000, 22112}},
        {{"--port-map", "22101=9000", "--port-offset", "10"}, {22110, 9000, 22112}},
        {{"--port-map", "1=2"}, {22100, 22101, 22102}},
        {{"--to-port", "9100"}, {9100, 9100, 9100}},
        {{"--to-port", "9100", "--port-map", "22101=9000", "--port-offset", "7"}, {9100, 9100, 9100}},
        // --port selects by the recorded port, before any remapping
        {{"--port", "22101", "--to-port", "9100"}, {9100}},
    };
    for (const auto& c : cases) {
        for (const char* file : {"take.oscdump", "take.pcap"}) {
            std::vector<std::string> args = {kReplay, "--dry-run"};
            args.insert(args.end(), c.args.begin(), c.args.end());
            args.push_back(dir.file(file));
            const auto r = testsupport::run(args, dir.path());
            SCOPED_TRACE(std::string(file) + " " + ::testing::PrintToString(c.args));
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(destinations(r.out), c.sentTo) << r.out;
        }
    }
}

TEST(ReplayRemap, BadMappingsAreUsageErrors)
{
    // The last --port-map row holds two mappings that are valid alone and clash only together;
    // 65536 is one above the highest port.
    const struct {
        std::vector<std::string> args;
        const char* error;
    } cases[] = {
        {{"--port-map", "22100"}, "invalid port mapping '22100' (RECORDED=PORT, PORT 1 to 65535)"},
        {{"--port-map", "22100=0"}, "invalid port mapping '22100=0' (RECORDED=PORT, PORT 1 to 65535)"},
        {{"--port-map", "x=1"}, "invalid port mapping 'x=1' (RECORDED=PORT, PORT 1 to 65535)"},
        {{"--port-map", "1=65536"}, "invalid port mapping '1=65536' (RECORDED=PORT, PORT 1 to 65535)"},
        {{"--port-map", "5=6", "--port-map", "5=7"}, "port 5 is mapped twice"},
        {{"--to-port", "0"}, "invalid port '0'"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {kReplay, "--dry-run"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // An input that can be opened and is empty, so the error can only come from the options.
        args.push_back("/dev/null");
        const auto r = testsupport::run(args, "/");
        EXPECT_EQ(r.status, 2) << c.error;
        // The whole of stderr is compared, so a second message would fail the test too.
        EXPECT_EQ(r.err, std::string("zentrel-replay: ") + c.error + "; see 'zentrel-replay --help'\n");
    }
}

// 28 recorded ports replayed into one receiver: every message arrives there, once.
TEST(ReplayRemap, TwentyEightPortsIntoOne)
{
    testsupport::TempDir dir;
    std::vector<int> ports;
    for (int p = 0; p < 28; ++p)
        ports.push_back(22200 + p);
    writeTake(dir, ports);
    for (const char* file : {"take.oscdump", "take.pcap"}) {
        // A new socket for each file keeps datagrams left from the dump out of the capture's
        // result.
        testsupport::UdpSocket sink;
        ASSERT_TRUE(sink.bound());
        const auto r = testsupport::run(
            {kReplay, "--asap", "--to-port", std::to_string(sink.port()), dir.file(file)}, dir.path(), 10000);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "zentrel-replay: sent 28 messages, skipped 0\n");
        // A set makes the order of arrival irrelevant. The loop ends at 28 different texts, or
        // when a receive brings nothing.
        std::set<std::string> got;
        std::string d;
        while (got.size() < ports.size() && sink.receive(d, 2000))
            got.insert(testsupport::decodeOsc(d));
        std::set<std::string> want;
        for (size_t k = 0; k < ports.size(); ++k)
            want.insert(portAddress(ports[k]) + " ,i i:" + std::to_string(k));
        EXPECT_EQ(got, want) << file;
    }
}

}  // namespace
