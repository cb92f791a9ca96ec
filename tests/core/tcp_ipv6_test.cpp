// --tcp with --ipv6: the listener on :: takes IPv6 peers, recorded, shown and captured with their
// address, and IPv4 peers exactly as without --ipv6; --control-from still applies to TCP commands.
// Ports 14500-14549.

#include "tcp_peer.h"
#include "tcp_peer6.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using tcptest::lengthFramed;
using tcptest::LoopbackPeer;
using tcptest::slipFramed;
using namespace testsupport;

namespace {

const std::string catPath = ZENTREL_CAT_PATH;

// The type tags are always "ifs". 0.5 has an exact binary form, so it can be compared as the text
// "0.5".
std::string message(const char* address, int value, const char* text)
{
    return oscPacket([&](osc::OutboundPacketStream& p) {
        p << osc::BeginMessage(address) << value << 0.5f << text << osc::EndMessage;
    });
}

// A newline at the end of the text gives no extra empty line, and a last line without one is still
// returned.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

bool onPath(const std::string& program)
{
    return run({"sh", "-c", "command -v " + program}, TempDir().path(), 5000).status == 0;
}

// The lines of text holding part, each without its first field (the time).
std::vector<std::string> untimed(const std::string& text, const std::string& part)
{
    std::vector<std::string> out;
    // In a line without a space find gives npos, and npos + 1 is 0, so such a line is kept whole.
    for (const auto& line : lines(text))
        if (line.find(part) != std::string::npos)
            out.push_back(line.substr(line.find(' ') + 1));
    return out;
}

struct Recorded {
    std::vector<std::string> records;  // the dump's, elapsed-ms set to 0, NULs as '|'
    std::string out, err, dumpPath, capturePath;
};

// One packet sent by a peer, and the --print text that shows it was recorded.
struct Send {
    // Not owned: the peer must live until sendInTurn returns.
    const LoopbackPeer* peer;
    // Already framed; sendInTurn passes the bytes on as they are.
    std::string bytes;
    // Looked for in all the output so far, so it must not occur in an earlier packet's text, or
    // the wait ends too soon.
    std::string shown;
};

// Ends the recorder and reads what it wrote.
Recorded finish(AppProcess& app)
{
    Recorded run;
    // Comes before the output and files are read, so that they are complete.
    EXPECT_EQ(app.terminate(), 0) << app.stderrText();
    run.out = app.stdoutText();
    run.err = app.stderrText();
    const auto dumps = listFiles(app.dataDir(), ".oscdump");
    const auto captures = listFiles(app.dataDir(), ".pcap");
    EXPECT_EQ(dumps.size(), 1u) << run.err;
    // Leaves records empty, which the caller's check of their number then reports.
    if (dumps.size() != 1)
        return run;
    run.dumpPath = app.dataDir() + "/" + dumps[0];
    if (!captures.empty())
        run.capturePath = app.dataDir() + "/" + captures[0];
    for (std::string r : dumpRecords(readFile(run.dumpPath))) {
        // Finds the NULs around field 1. In "14500", NUL, "123", NUL they are at 5 and 9, so the 3
        // characters from 6 on become "0". This has to come before the NULs are turned into '|'.
        const std::size_t first = r.find('\0');
        const std::size_t second = r.find('\0', first + 1);
        r.replace(first + 1, second - first - 1, "0");
        std::replace(r.begin(), r.end(), '\0', '|');
        run.records.push_back(r);
    }
    return run;
}

// Sends each packet from its peer in turn, the next once the last is on standard output.
void sendInTurn(const AppProcess& app, const std::vector<Send>& sends)
{
    // There is no fixed order between connections, so waiting for each packet to be shown is what
    // lets the tests expect records by index. A failed send leaves this function only, not the
    // test that called it.
    for (const Send& s : sends) {
        ASSERT_TRUE(s.peer->send(s.bytes));
        EXPECT_TRUE(waitFor([&] { return app.stdoutText().find(s.shown) != std::string::npos; })) << s.shown;
    }
}

// The tests in this file use this port and those 1, 2, 10 and 11 above it; the senders' fixed
// ports are 14530 to 14532.
constexpr int port = 14500;
const std::string portText = std::to_string(port);

TEST(TcpIpv6, Ipv6PeersAreRecordedWithTheirAddressAndIpv4OnesAsWithout)
{
    if (!LoopbackPeer::ipv6Loopback())
        GTEST_SKIP() << "::1 cannot be bound here (no IPv6 on loopback)";
    // The same bytes are sent with and without --ipv6, so the IPv4 records can be compared whole.
    const std::string four = message("/four", 4, "dotted"), end = message("/end", 0, "");
    Recorded before, after;
    TempDir plain, dir;
    {
        AppProcess app(plain);
        app.start({"-p", portText, "--tcp", "--print", "--raw"});
        ASSERT_TRUE(waitFor([&] { return app.saidOnStderr("recording at once"); })) << app.stderrText();
        // The fixed sender port 14530 is used again in the second run, as the port is part of each
        // record and printed line.
        LoopbackPeer ipv4(false, port, 14530);
        ASSERT_TRUE(ipv4.ok());
        sendInTurn(app, {{&ipv4, lengthFramed(four), "/four"}, {&ipv4, lengthFramed(end), "/end"}});
        ipv4.reset();
        before = finish(app);
    }
    ASSERT_EQ(before.records.size(), 2u) << before.err;
    // The link type is the last 4 of the 24 bytes of a pcap file header, here little-endian: 0xe4
    // is 228. The length 4 is given because the string holds NULs.
    EXPECT_EQ(readFile(before.capturePath).substr(20, 4), std::string("\xe4\0\0\0", 4)) << "LINKTYPE_IPV4";

    {
        AppProcess app(dir);
        app.start({"-p", portText, "--tcp", "--ipv6", "--print", "--raw"});
        ASSERT_TRUE(waitFor([&] { return app.saidOnStderr("recording at once"); })) << app.stderrText();
        // The first connection's line is written (the others of that second are counted).
        LoopbackPeer length(true, port, 14531), ipv4(false, port, 14530), slip(true, port, 14532);
        ASSERT_TRUE(ipv4.ok() && length.ok() && slip.ok());
        // The SLIP packet carries the bytes that SLIP itself uses: -0x3f2423 is FF C0 DB DD on the
        // wire, and the string is C0 DB. They come out right only if escaping is undone properly.
        // The two IPv4 packets stand around the IPv6 ones.
        sendInTurn(app,
            {{&ipv4, lengthFramed(four), "/four"},
                {&length, lengthFramed(message("/six/length", 6, "prefixed")), "/six/length"},
                {&slip, slipFramed(message("/six/slip", -0x3f2423, "\xC0\xDB")), "/six/slip"},
                {&ipv4, lengthFramed(end), "/end"}});
        for (LoopbackPeer* peer : {&length, &ipv4, &slip})
            peer->reset();
        after = finish(app);
    }
    ASSERT_EQ(after.records.size(), 4u) << after.err;
    EXPECT_EQ(after.records[0], before.records[0]) << "an IPv4 peer is recorded as without --ipv6";
    // The IPv4 peer's second packet is record 3 here and record 1 in the run before, because two
    // IPv6 records come between.
    EXPECT_EQ(after.records[3], before.records[1]);
    // In order: listening port, elapsed time set to 0, sender's address and port, OSC address,
    // type tags and arguments. In the dump the address has no brackets, unlike in the printed
    // lines.
    EXPECT_EQ(after.records[1], "14500|0|::1|14531|/six/length|ifs|6|0.5|prefixed|\n");
    EXPECT_EQ(after.records[2], "14500|0|::1|14532|/six/slip|ifs|-4138019|0.5|\xC0\xDB|\n");

    EXPECT_NE(after.out.find(" 14500 [::1]:14531 /six/length ifs 6 0.5 \"prefixed\"\n"), std::string::npos)
        << after.out;
    EXPECT_EQ(untimed(after.out, "127.0.0.1:14530"), untimed(before.out, "127.0.0.1:14530"));
    EXPECT_NE(after.err.find("zentrel: port 14500: tcp connection from [::1]:14531\n"), std::string::npos) << after.err;
    EXPECT_EQ(after.err.find("::ffff:"), std::string::npos) << after.err;

    const RunResult cat = run({catPath, after.dumpPath}, dir.path());
    EXPECT_EQ(cat.status, 0) << cat.err;
    EXPECT_NE(cat.out.find(" [::1]:14531 /six/length ifs 6 0.5 \"prefixed\"\n"), std::string::npos) << cat.out;

    // The capture: LINKTYPE_RAW, the IPv6 sessions in IPv6 + TCP, the IPv4 one as without --ipv6.
    ASSERT_FALSE(after.capturePath.empty());
    // 0x65 is 101. This link type lets IPv4 and IPv6 packets stand in one file, where the capture
    // without --ipv6 holds IPv4 only.
    EXPECT_EQ(readFile(after.capturePath).substr(20, 4), std::string("\x65\0\0\0", 4)) << "LINKTYPE_RAW";
    const RunResult capture = run({catPath, after.capturePath}, dir.path());
    const RunResult captureBefore = run({catPath, before.capturePath}, dir.path());
    EXPECT_EQ(capture.status, 0) << capture.err;
    EXPECT_NE(capture.out.find(" 14500 [::1]:14531 /six/length ifs 6 0.5 \"prefixed\"\n"), std::string::npos)
        << capture.out;
    // Stops before the string argument, whose two bytes are not readable text; the dump record
    // above covers them.
    EXPECT_NE(capture.out.find(" 14500 [::1]:14532 /six/slip ifs -4138019 0.5 "), std::string::npos) << capture.out;
    EXPECT_EQ(untimed(capture.out, "127.0.0.1:14530"), untimed(captureBefore.out, "127.0.0.1:14530"));
    // Without this the comparison above would also hold for two empty lists.
    EXPECT_EQ(untimed(capture.out, "127.0.0.1:14530").size(), 2u) << capture.out;
}

// A capture of IPv6 and IPv4 sessions on one listener, for the external readers.
struct Sessions {
    // Held here and not in recordSessions, so that the capture is still on disk when the external
    // reader opens it.
    TempDir dir;
    std::string capture;
};

// A failed ASSERT only returns from this function, with capture still empty, so each caller checks
// capture before going on.
void recordSessions(Sessions& s, int on)
{
    AppProcess app(s.dir);
    app.start({"-p", std::to_string(on), "--tcp", "--ipv6", "--print", "--raw"});
    ASSERT_TRUE(waitFor([&] { return app.saidOnStderr("recording at once"); })) << app.stderrText();
    {
        LoopbackPeer length(true, on), slip(true, on), ipv4(false, on);
        ASSERT_TRUE(length.ok() && slip.ok() && ipv4.ok());
        testsupport::Packet big(200000);
        // 100000 bytes are more than one IP packet can hold (65535), so the capture has to spread
        // this message over several segments. The buffer above is larger, to leave room for the
        // address and the other parts.
        const std::string blob(100000, '\xC0');
        *big << osc::BeginMessage("/long")
             << osc::Blob(blob.data(), static_cast<osc::osc_bundle_element_size_t>(blob.size())) << osc::EndMessage;
        sendInTurn(app,
            {{&length, lengthFramed(message("/six/length", 1, "a")), "/six/length"},
                {&slip, slipFramed(message("/six/slip", 2, "\xC0")), "/six/slip"},
                {&length, lengthFramed(big.bytes()), "/long"},
                {&ipv4, lengthFramed(message("/four", 3, "b")), "/four"}});
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the peers' ends read
    EXPECT_EQ(app.terminate(), 0) << app.stderrText();
    const auto captures = listFiles(app.dataDir(), ".pcap");
    ASSERT_EQ(captures.size(), 1u);
    s.capture = app.dataDir() + "/" + captures[0];
}

TEST(TcpIpv6, TcpdumpFindsEverySegmentSoundAndEachSessionWhole)
{
    if (!LoopbackPeer::ipv6Loopback())
        GTEST_SKIP() << "::1 cannot be bound here (no IPv6 on loopback)";
    if (!onPath("tcpdump"))
        GTEST_SKIP() << "tcpdump is not installed";
    Sessions s;
    recordSessions(s, port + 1);
    ASSERT_FALSE(s.capture.empty());
    // With -vv tcpdump checks the checksums and marks wrong ones as "incorrect" or "bad cksum",
    // the words searched for below.
    const RunResult dumped = run({"tcpdump", "-nn", "-vv", "-r", s.capture}, s.dir.path());
    ASSERT_EQ(dumped.status, 0) << dumped.err;
    EXPECT_EQ(dumped.out.find("incorrect"), std::string::npos) << dumped.out.substr(0, 3000);
    EXPECT_EQ(dumped.out.find("bad"), std::string::npos) << dumped.out.substr(0, 3000);
    // One line a packet without -vv: "IP 127.0.0.1.P > ..." or "IP6 ::1.P > ...".
    const RunResult brief = run({"tcpdump", "-nn", "-r", s.capture}, s.dir.path());
    ASSERT_EQ(brief.status, 0) << brief.err;
    // Counts SYN, SYN-ACK and FIN by IP version. The closing bracket and comma keep "[S]," from
    // matching "[S.],". With two IPv6 sessions and one IPv4 session, each kind is expected 2 and 1
    // times, so a session has one FIN and not one from each side.
    struct Count {
        const char* flags;
        std::size_t six = 0, four = 0;
    } counts[] = {{"Flags [S],"}, {"Flags [S.],"}, {"Flags [F.],"}};
    std::size_t sixData = 0;
    for (const auto& line : lines(brief.out)) {
        const bool six = line.find(" IP6 ::1.") != std::string::npos;
        for (Count& c : counts)
            if (line.find(c.flags) != std::string::npos)
                ++(six ? c.six : c.four);
        sixData += six && line.find("Flags [P.]") != std::string::npos;
    }
    for (const Count& c : counts) {
        EXPECT_EQ(c.six, 2u) << c.flags << "\n" << brief.out.substr(0, 3000);
        EXPECT_EQ(c.four, 1u) << c.flags << "\n" << brief.out.substr(0, 3000);
    }
    // One segment each for /six/length and /six/slip, and at least two for /long.
    EXPECT_GE(sixData, 4u) << "the long packet in segments of its own";
}

TEST(TcpIpv6, TsharkDecodesTheOscOfEverySession)
{
    if (!LoopbackPeer::ipv6Loopback())
        GTEST_SKIP() << "::1 cannot be bound here (no IPv6 on loopback)";
    if (!onPath("tshark"))
        GTEST_SKIP() << "tshark is not installed";
    Sessions s;
    const int on = port + 2;
    recordSessions(s, on);
    ASSERT_FALSE(s.capture.empty());
    // -d has tshark decode this port as OSC, and -Y keeps only the packets in which it found some.
    // Each row has three columns parted by tabs, and the address column of the other IP version
    // stays empty.
    const RunResult decoded
        = run({"tshark", "-r", s.capture, "-d", "tcp.port==" + std::to_string(on) + ",osc", "-Y", "osc", "-T", "fields",
                  "-e", "ip.src", "-e", "ipv6.src", "-e", "osc.message.header.path"},
            s.dir.path(), 60000);
    ASSERT_EQ(decoded.status, 0) << decoded.err;
    std::vector<std::string> found = lines(decoded.out);
    // A tab sorts before a digit, so the IPv6 rows, whose first column is empty, come before the
    // IPv4 one.
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found,
        (std::vector<std::string>{"\t::1\t/long", "\t::1\t/six/length", "\t::1\t/six/slip", "127.0.0.1\t\t/four"}))
        << decoded.out;
}

TEST(TcpIpv6, ControlFromStillDecidesWhoseTcpCommandsCount)
{
    const int control = port + 10, data = port + 11;
    TempDir dir;
    AppProcess app(dir);
    app.start({"--control", std::to_string(control), "--ports", std::to_string(data), "--tcp", "--ipv6",
        "--control-from", "127.0.0.2"});
    ASSERT_TRUE(waitFor([&] { return app.saidOnStderr("waiting for /START"); })) << app.stderrText();
    const std::string start
        = oscPacket([](osc::OutboundPacketStream& p) { p << osc::BeginMessage("/START") << osc::EndMessage; });
    {
        LoopbackPeer other(false, control), allowed(false, control, 0, 0x7f000002);
        ASSERT_TRUE(other.ok() && allowed.ok());
        ASSERT_TRUE(other.send(lengthFramed(start)));
        ASSERT_TRUE(waitFor([&] { return app.saidOnStderr("tcp connection from 127.0.0.1:"); })) << app.stderrText();
        // That nothing happens cannot be waited for, so the pause gives a wrongly accepted /START
        // time to show itself.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(app.saidOnStderr("recording to")) << app.stderrText();
        ASSERT_TRUE(allowed.send(slipFramed(start)));
        EXPECT_TRUE(waitFor([&] { return app.saidOnStderr("recording to"); })) << app.stderrText();
    }
    EXPECT_EQ(app.terminate(), 0);
    // Shows that the first /START was read and turned down, and not merely late. The allowed
    // peer's command is not in the count.
    EXPECT_NE(app.stderrText().find("zentrel: control: ignored 1 commands from other senders\n"), std::string::npos)
        << app.stderrText();
}

}  // namespace
