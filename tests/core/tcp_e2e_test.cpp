// OSC over TCP end to end: a real peer (liblo's oscsend), the control port over TCP, the tcp setting, the
// connection limit with its lines and summary, and UDP recorded as before. Ports 12700-12799.

#include "raw_capture_read.h"
#include "tcp_peer.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

using tcptest::lengthFramed;
using tcptest::slipFramed;
using tcptest::TcpPeer;
using testsupport::AppProcess;
using testsupport::oscPacket;
using testsupport::TempDir;
using testsupport::waitFor;

namespace {

// Each test takes its own offset from this base (0, 10 and 11, 20, 30, 40 and 41), so no test has
// to wait for a listening port that another one has just used. A new test needs an unused offset.
constexpr int basePort = 12700;

// Gives the bare OSC packet with one int32 argument. For TCP the caller still has to wrap it in
// lengthFramed or slipFramed; the UDP test sends it as it is.
std::string message(const char* address, std::int32_t value)
{
    return oscPacket(
        [&](osc::OutboundPacketStream& p) { p << osc::BeginMessage(address) << value << osc::EndMessage; });
}

// The records of the one dump file of a run.
std::vector<std::string> recordsOf(const AppProcess& app)
{
    const auto files = testsupport::listFiles(app.dataDir(), ".oscdump");
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value. The check for an empty list below therefore has to guard files[0] itself.
    EXPECT_EQ(files.size(), 1u);
    if (files.empty())
        return {};
    return testsupport::dumpRecords(testsupport::readFile(app.dataDir() + "/" + files[0]));
}

bool onPath(const std::string& program)
{
    // The shell's "command -v" exits with 0 only if it finds the name. The name is pasted into the
    // shell text, so pass plain program names only. The temporary TempDir lives until the end of
    // the whole expression, so the directory is there while the command runs.
    return testsupport::run({"sh", "-c", "command -v " + program}, TempDir().path(), 5000).status == 0;
}

TEST(TcpEndToEnd, OscsendOverTcpIsRecordedAsARealPeerSendsIt)
{
    if (!onPath("oscsend"))
        GTEST_SKIP() << "liblo's oscsend is not installed (package liblo-tools)";
    TempDir dir;
    AppProcess app(dir);
    const int port = basePort;
    app.start({"-p", std::to_string(port), "--tcp"});
    // Connecting before this line could meet a port that is not open yet.
    ASSERT_TRUE(waitFor([&] { return app.saidOnStderr("recording at once"); }));
    TempDir scratch;
    const auto sent = testsupport::run(
        {"oscsend", "osc.tcp://localhost:" + std::to_string(port), "/joint", "ifs", "7", "0.5", "head"},
        scratch.path());
    ASSERT_EQ(sent.status, 0) << sent.err;
    // The close line comes after the packet has been counted, so once it is there the message has
    // arrived and both connection lines checked below are in the log.
    ASSERT_TRUE(waitFor([&] { return app.saidOnStderr("closed (1 packet)"); })) << app.stderrText();
    ASSERT_EQ(app.terminate(), 0);

    const auto records = recordsOf(app);
    ASSERT_EQ(records.size(), 1u);
    // Fields 2 and 3 are the sender's address and port, 4 the OSC address, 5 the type tags, and
    // the arguments start at 6. The range 4 to 9, end excluded, thus takes "/joint", "ifs" and
    // three arguments.
    const auto f = testsupport::fields(records[0]);
    EXPECT_EQ(std::vector<std::string>(f.begin() + 4, f.begin() + 9),
        (std::vector<std::string>{"/joint", "ifs", "7", "0.5", "head"}));
    EXPECT_EQ(f.at(2), "127.0.0.1");
    const std::string err = app.stderrText();
    // The newline straight after the digits makes this match the opening line only; the closing
    // line goes on with " closed" after the same port number.
    const std::regex opened("zentrel: port " + std::to_string(port) + ": tcp connection from 127\\.0\\.0\\.1:(\\d+)\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(err, m, opened)) << err;
    EXPECT_EQ(m[1].str(), f.at(3)) << "the line and the record name the same peer";
    EXPECT_NE(err.find("tcp connection from 127.0.0.1:" + f.at(3) + " closed (1 packet)\n"), std::string::npos);
    // The newline right after "lost 0" also shows that no count of refused connections is added
    // when none was refused.
    EXPECT_NE(
        err.find("port " + std::to_string(port) + ": received 1, rejected 0, dropped 0, lost 0\n"), std::string::npos);
}

TEST(TcpEndToEnd, StartAndStopArriveOverTcpOnTheControlPort)
{
    TempDir dir;
    AppProcess app(dir);
    const int control = basePort + 10, data = basePort + 11;
    app.start({"-p", std::to_string(data), "--control", std::to_string(control), "--tcp"});
    ASSERT_TRUE(waitFor([&] { return app.saidOnStderr("waiting for /START"); })) << app.stderrText();
    TcpPeer commands(control);
    // SLIP on the control port and length prefixes on the data port; the test of the tcp setting
    // uses them the other way round, so between them both ports meet both framings.
    ASSERT_TRUE(commands.send(slipFramed(testsupport::addressOnly("/START"))));
    ASSERT_TRUE(waitFor([&] { return app.saidOnStderr("recording to"); })) << app.stderrText();
    std::this_thread::sleep_for(std::chrono::milliseconds(40));  // commands are taken once a frame
    TcpPeer peer(data);
    ASSERT_TRUE(peer.send(lengthFramed(message("/inside", 1))));
    ASSERT_TRUE(waitFor([&] { return app.saidOnStderr("tcp connection from"); }));
    // The line waited for above tells of the connection, not of the message. The pause gives the
    // packet time to be read before /STOP ends the recording.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(commands.send(slipFramed(testsupport::addressOnly("/STOP"))));
    // Seen before terminate() is called, so it is /STOP that closed the recording and not the end
    // of the process.
    ASSERT_TRUE(waitFor([&] { return app.saidOnStderr("zentrel: closed"); })) << app.stderrText();
    ASSERT_EQ(app.terminate(), 0);
    const auto records = recordsOf(app);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(testsupport::fields(records[0]).at(4), "/inside");
}

TEST(TcpEndToEnd, TheTcpSettingOpensTcpOnTheGridAndTheControlPort)
{
    TempDir dir;
    const int control = basePort + 41, data = basePort + 40;  // grid: dataport + 100 * (0 + 1) + 0
    // The configuration is given 12740 - 100 = 12640 as its data port, and the grid formula adds
    // the 100 again: 12640 + 100 * (0 + 1) + 0 = 12740, the port the peer connects to.
    std::string settings = testsupport::configuration(control, data - 100, 0, 1);
    // The element has to go in before the closing tag. If that tag were not found, insert would
    // get npos and throw std::out_of_range.
    settings.insert(settings.find("</zentrel>"), "<tcp value=\"1\"/>");
    testsupport::writeFile(dir.file("data/configuration.xml"), settings);
    AppProcess app(dir);
    // Started without --tcp, so only the setting in the file can have opened TCP on the two ports.
    app.start();
    ASSERT_TRUE(waitFor([&] { return app.saidOnStderr("waiting for /START"); })) << app.stderrText();
    TcpPeer commands(control);
    ASSERT_TRUE(commands.send(lengthFramed(testsupport::addressOnly("/START"))));
    ASSERT_TRUE(waitFor([&] { return app.saidOnStderr("recording to"); })) << app.stderrText();
    std::this_thread::sleep_for(std::chrono::milliseconds(40));  // commands are taken once a frame
    TcpPeer peer(data);
    ASSERT_TRUE(peer.send(slipFramed(message("/grid", 5))));
    ASSERT_TRUE(waitFor([&] { return app.saidOnStderr("port " + std::to_string(data) + ": tcp connection from"); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(app.terminate(), 0);
    const auto records = recordsOf(app);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(testsupport::fields(records[0]).at(4), "/grid");
}

// The numbers of connection lines a port's lines stand for: each shown line is one, "N more" lines N.
std::uint64_t connectionEvents(const std::string& err, int port)
{
    const std::string head = "zentrel: port " + std::to_string(port) + ": ";
    const std::regex more("(\\d+) more tcp connection lines? not shown");
    std::uint64_t events = 0;
    std::size_t at = 0;
    while ((at = err.find(head, at)) != std::string::npos) {
        // On a last line without a newline, find gives npos and the length becomes huge; substr
        // then cuts it to the end of the text.
        const std::string line = err.substr(at, err.find('\n', at) - at);
        // Moves past the whole line, so a line that holds the head twice is still looked at once.
        at += line.size();
        std::smatch m;
        // The summary line can end in "tcp connections refused 1" and would match the first test,
        // so it is left out by its ": received ".
        if (line.find("tcp connection") == std::string::npos || line.find(": received ") != std::string::npos)
            continue;
        // A line that is only a count, such as the head followed by "63 more tcp connection lines
        // not shown", adds 63. Where the count is attached to a shown connection line, that line
        // is an event too and adds one more.
        if (std::regex_search(line, m, more))
            events += std::stoull(m[1].str()) + (line.find(head + m[0].str()) == 0 ? 0 : 1);
        else
            ++events;
    }
    return events;
}

TEST(TcpEndToEnd, The65thConnectionIsRefusedWithItsLineAtMostOneLineASecondAndTheSummaryCountsIt)
{
    TempDir dir;
    AppProcess app(dir);
    const int port = basePort + 20;
    app.start({"-p", std::to_string(port), "--tcp"});
    ASSERT_TRUE(waitFor([&] { return app.saidOnStderr("recording at once"); }));
    std::vector<std::unique_ptr<TcpPeer>> peers;
    // Fills the limit exactly. The peers stay in the vector, and so connected, until
    // peers.clear().
    for (int i = 0; i < 64; ++i)
        peers.push_back(std::make_unique<TcpPeer>(port));
    ASSERT_TRUE(peers.back()->send(lengthFramed(message("/last", 64))));
    // 64 opens within the same second: the first gets its line and the other 63 are counted.
    ASSERT_TRUE(waitFor([&] { return app.saidOnStderr("63 more tcp connection lines not shown"); }))
        << app.stderrText();
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // the next line may come a second later
    TcpPeer extra(port);
    EXPECT_TRUE(extra.closedByPeer(5000));
    ASSERT_TRUE(waitFor([&] {
        return app.saidOnStderr("tcp connection from 127.0.0.1:" + std::to_string(extra.port())
            + " refused: 64 connections open on this port\n");
    })) << app.stderrText();
    // Closes all 64 connections and ends the process without waiting, so the total below holds
    // only if closes not yet reported are still counted on the way out.
    peers.clear();
    ASSERT_EQ(app.terminate(), 0);

    const std::string err = app.stderrText();
    // 64 opens, 1 refusal and 64 closes make 129 events, however they are split between shown
    // lines and counts.
    EXPECT_EQ(connectionEvents(err, port), 64u + 1u + 64u) << "every open, refusal and close, shown or counted\n"
                                                           << err;
    EXPECT_NE(err.find("port " + std::to_string(port)
                  + ": received 1, rejected 0, dropped 0, lost 0, tcp connections refused 1\n"),
        std::string::npos)
        << err;
    EXPECT_EQ(recordsOf(app).size(), 1u);
}

// Records with the elapsed time left out: what a second run of the same datagrams gives alike.
std::vector<std::vector<std::string>> timeless(const std::vector<std::string>& records)
{
    std::vector<std::vector<std::string>> out;
    for (const auto& record : records) {
        auto f = testsupport::fields(record);
        // Field 1 is the elapsed time. The sender's port stays in, so the runs compared must send
        // from the same one.
        f.erase(f.begin() + 1);
        out.push_back(f);
    }
    return out;
}

TEST(TcpEndToEnd, UdpIsRecordedAndCapturedByteForByteAsWithoutTcp)
{
    const int port = basePort + 30;
    // Made once for both runs, because the sender's port is compared in the records and in the
    // captures.
    testsupport::UdpSender sender;
    // The second datagram is no OSC packet: it starts with neither "/" nor "#bundle". It must be
    // treated alike in both runs, too.
    std::vector<std::string> datagrams = {message("/one", 1), "not osc", message("/two", 2)};
    datagrams.push_back(oscPacket([](osc::OutboundPacketStream& p) {
        p << osc::BeginBundleImmediate << osc::BeginMessage("/in") << 0.25f << "x" << osc::EndMessage << osc::EndBundle;
    }));
    std::vector<std::vector<std::string>> dumps;
    std::vector<std::vector<testsupport::CapturedRecord>> captures;
    std::vector<std::string> summaries;
    // Directory and process belong to one pass and are gone before the next, which frees the port;
    // what is compared is copied out first.
    for (bool tcp : {false, true}) {
        TempDir dir;
        AppProcess app(dir);
        std::vector<std::string> args{"-p", std::to_string(port), "--raw"};
        if (tcp)
            args.push_back("--tcp");
        app.start(args);
        ASSERT_TRUE(waitFor([&] { return app.saidOnStderr("recording at once"); }));
        for (const auto& d : datagrams)
            ASSERT_TRUE(sender.send(port, d));
        // All four datagrams are expected in the capture, the one that is not OSC included.
        ASSERT_TRUE(waitFor([&] {
            const auto files = testsupport::listFiles(app.dataDir(), ".pcap");
            return !files.empty() && testsupport::readCapture(app.dataDir() + "/" + files[0]).size() == 4;
        }));
        ASSERT_EQ(app.terminate(), 0);
        dumps.push_back(recordsOf(app));
        captures.push_back(
            testsupport::readCapture(app.dataDir() + "/" + testsupport::listFiles(app.dataDir(), ".pcap")[0]));
        const std::string err = app.stderrText();
        // Takes everything from the first port line to the end. No TCP peer connects in either
        // run, so no connection line can get in between.
        summaries.push_back(err.substr(err.find("zentrel: port ")));
    }
    EXPECT_EQ(timeless(dumps[0]), timeless(dumps[1]));
    // Fatal, because the loop indexes the second capture by the size of the first.
    ASSERT_EQ(captures[0].size(), captures[1].size());
    for (std::size_t i = 0; i < captures[0].size(); ++i) {
        EXPECT_EQ(captures[0][i].payload, captures[1][i].payload);
        EXPECT_EQ(captures[0][i].source.port, captures[1][i].source.port);
        EXPECT_EQ(captures[0][i].destination.address, captures[1][i].destination.address);
        EXPECT_EQ(captures[0][i].checksum, captures[1][i].checksum);
    }
    EXPECT_EQ(summaries[0], summaries[1]);
}

}  // namespace
