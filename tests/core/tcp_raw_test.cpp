// The raw capture of TCP sessions: synthesised segments from handshake to FIN that tshark
// decodes as OSC and zentrel-cat reads back, packet for packet. Ports 12800-12899.

#include "raw_capture_read.h"
#include "tcp_peer.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

using namespace std::string_literals;
using tcptest::lengthFramed;
using tcptest::slipFramed;
using tcptest::TcpPeer;
using testsupport::AppProcess;
using testsupport::oscPacket;
using testsupport::TempDir;
using testsupport::waitFor;

namespace {

// Records the same set of TCP sessions for each test through the real application, then reads the
// resulting capture with a different tool and compares what it finds. recordSessions starts the
// process, plays three peers, stops the process and returns the paths of the capture and the dump.
// The tests then check the capture against the dump, its checksums and flags with tcpdump, and its
// OSC decoding with tshark; the last two skip where the tool is not installed. Each test records
// on its own port.
constexpr int basePort = 12800;

// The newline is dropped and a final one adds no empty entry: "a\nb\n" gives "a" and "b". Empty
// lines in between are kept.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// Asks the shell, whose command -v exits with 0 only when it finds the name. The name goes into
// the command unquoted, so it must be a plain word.
bool onPath(const std::string& program)
{
    return testsupport::run({"sh", "-c", "command -v " + program}, TempDir().path(), 5000).status == 0;
}

// One recording of several TCP sessions with raw capture on port: a length-prefixed peer sending
// byte by byte, a SLIP peer with every special byte, a packet longer than a segment, a broken one.
struct Recorded {
    std::string capture, dump;
};

Recorded recordSessions(const TempDir& dir, int port)
{
    AppProcess app(dir);
    app.start({"-p", std::to_string(port), "--tcp", "--raw"});
    // Peers may connect only once the application says it is recording; earlier ones could be
    // refused or go unrecorded.
    EXPECT_TRUE(waitFor([&] { return app.saidOnStderr("recording at once"); }));
    {
        // The inner block closes the peers before the application is told to stop, so that the
        // ends of their sessions can still be captured.
        TcpPeer lengthPeer(port);
        EXPECT_TRUE(lengthPeer.sendByteByByte(lengthFramed(oscPacket([](osc::OutboundPacketStream& p) {
            p << osc::BeginMessage("/joint") << 7 << 0.5f << "head" << osc::EndMessage;
        }))));
        TcpPeer slipPeer(port);
        // The integer's bytes C0 DB DC DD are the four that matter to SLIP. Only C0 and DB need
        // escaping, so they travel as DB DC DB DD DC DD. A bundle follows in the same write.
        EXPECT_TRUE(slipPeer.send(slipFramed(oscPacket([](osc::OutboundPacketStream& p) {
            p << osc::BeginMessage("/slip") << static_cast<std::int32_t>(0xC0DBDCDDu) << osc::EndMessage;
        })) + slipFramed(oscPacket([](osc::OutboundPacketStream& p) {
            p << osc::BeginBundleImmediate << osc::BeginMessage("/in/bundle") << 1 << osc::EndMessage << osc::EndBundle;
        }))));
        // The packet is 200016 bytes: 8 of address, 4 of type tags, 4 of blob size and the blob.
        // That exceeds the 65535 bytes an IPv4 packet can hold, so it has to span segments.
        // Filling it with C0 shows that SLIP's END byte means nothing inside a length-prefixed
        // stream.
        testsupport::Packet big(300000);
        const std::string blob(200000, '\xC0');
        *big << osc::BeginMessage("/long")
             << osc::Blob(blob.data(), static_cast<osc::osc_bundle_element_size_t>(blob.size())) << osc::EndMessage;
        EXPECT_TRUE(lengthPeer.send(lengthFramed(big.bytes())));
        TcpPeer broken(port);
        EXPECT_TRUE(broken.send(lengthFramed(oscPacket(
            [](osc::OutboundPacketStream& p) { p << osc::BeginMessage("/before") << true << osc::EndMessage; }))));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a segment of its own
        // A length of zero breaks the framing, so here it is the recorder that ends the
        // connection. The message sent before it must still appear in the capture and the dump.
        EXPECT_TRUE(broken.send("\0\0\0\0"s));
        EXPECT_TRUE(broken.closedByPeer(5000));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(app.terminate(), 0);
    const auto captures = testsupport::listFiles(app.dataDir(), ".pcap");
    const auto dumps = testsupport::listFiles(app.dataDir(), ".oscdump");
    // Anything but exactly one file of each kind gives empty paths, which the callers catch by
    // asserting that capture is not empty.
    if (captures.size() != 1 || dumps.size() != 1)
        return {};
    return {app.dataDir() + "/" + captures[0], app.dataDir() + "/" + dumps[0]};
}

TEST(TcpRawCapture, ZentrelCatReadsEveryPacketOfEveryStreamAsTheDumpHasIt)
{
    TempDir dir, scratch;
    const Recorded recorded = recordSessions(dir, basePort);
    ASSERT_FALSE(recorded.capture.empty());
    const auto cat = testsupport::run({ZENTREL_CAT_PATH, recorded.capture}, scratch.path());
    ASSERT_EQ(cat.status, 0) << cat.err;
    std::vector<std::string> shown;  // "SENDER ADDRESS" of each message line
    std::string sender;
    // A line that starts with a space belongs to the bundle above it and names no sender, so
    // sender keeps its value from the earlier line. The bundle's own header line sets sender but
    // adds no entry, just as the dump has records for messages only.
    for (const auto& line : lines(cat.out)) {
        std::istringstream in(line);
        std::string time, port, address;
        if (line[0] == ' ')
            in >> address;  // an element of the bundle above
        else
            in >> time >> port >> sender >> address;
        if (address != "#bundle")
            shown.push_back(sender + " " + address);
    }
    // Bounds the failure output, since one packet carries 200000 bytes of blob.
    const std::string head = cat.out.substr(0, 600);
    std::vector<std::string> inDump;
    for (const auto& record : testsupport::dumpRecords(testsupport::readFile(recorded.dump))) {
        const auto f = testsupport::fields(record);
        // Fields 2, 3 and 4 are the sender's address, its port and the OSC address, joined in the
        // form zentrel-cat prints.
        inDump.push_back(f.at(2) + ":" + f.at(3) + " " + f.at(4));
    }
    EXPECT_EQ(shown, inDump) << head;
    ASSERT_EQ(inDump.size(), 5u) << "/joint, /slip, /in/bundle, /long, /before";
    EXPECT_NE(cat.out.find(" /joint ifs 7 0.5 \"head\"\n"), std::string::npos) << head;
    EXPECT_NE(cat.out.find(" /slip i -1059332899\n"), std::string::npos) << "every special byte unescaped\n" << head;
}

TEST(TcpRawCapture, EverySegmentHasGoodChecksumsAndEachSessionItsHandshakeAndFin)
{
    if (!onPath("tcpdump"))
        GTEST_SKIP() << "tcpdump is not installed";
    TempDir dir, scratch;
    const Recorded recorded = recordSessions(dir, basePort + 1);
    ASSERT_FALSE(recorded.capture.empty());
    const auto dumped = testsupport::run({"tcpdump", "-nn", "-vv", "-r", recorded.capture}, scratch.path());
    ASSERT_EQ(dumped.status, 0) << dumped.err;
    EXPECT_EQ(dumped.out.find("incorrect"), std::string::npos) << dumped.out.substr(0, 2000);
    std::size_t syns = 0, synAcks = 0, fins = 0;
    for (const auto& line : lines(dumped.out)) {
        // Each comparison adds 0 or 1 per line. The closing bracket in the pattern keeps the SYN
        // count from including "[S.]", which is the SYN-ACK. Three peers connect, hence three of
        // each.
        syns += line.find("Flags [S],") != std::string::npos;
        synAcks += line.find("Flags [S.],") != std::string::npos;
        fins += line.find("Flags [F.],") != std::string::npos;
    }
    EXPECT_EQ(syns, 3u);
    EXPECT_EQ(synAcks, 3u);
    EXPECT_EQ(fins, 3u);
}

TEST(TcpRawCapture, TsharkDecodesEveryOscMessageOfTheSessions)
{
    if (!onPath("tshark"))
        GTEST_SKIP() << "tshark is not installed";
    TempDir dir, scratch;
    const int port = basePort + 2;
    const Recorded recorded = recordSessions(dir, port);
    ASSERT_FALSE(recorded.capture.empty());
    const auto decoded
        = testsupport::run({"tshark", "-r", recorded.capture, "-d", "tcp.port==" + std::to_string(port) + ",osc", "-Y",
                               "osc", "-T", "fields", "-e", "osc.message.header.path"},
            scratch.path(), 60000);
    ASSERT_EQ(decoded.status, 0) << decoded.err;
    std::vector<std::string> paths;
    // One segment can complete several messages, whose paths tshark then prints on one line with
    // commas. For "/slip,/in/bundle" the first comma is at 5, giving "/slip"; the next part runs
    // from 6 to 16, and at 17 the loop ends. Empty parts are skipped.
    for (const auto& line : lines(decoded.out))
        for (std::size_t at = 0, next; at <= line.size(); at = next + 1) {
            next = line.find(',', at);
            if (next == std::string::npos)
                next = line.size();
            if (next > at)
                paths.push_back(line.substr(at, next - at));
        }
    // Sessions may interleave: each message once, whatever the order between connections.
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{"/before", "/in/bundle", "/joint", "/long", "/slip"})) << decoded.out;
}

}  // namespace
