// --filter and --forward through the executable: the dump holds exactly the
// messages that match, the raw capture every datagram, the summary the filtered
// count; every datagram of the data ports goes on, byte for byte, to each target.
// Ports 19100-19951 of their own.

#include "commandline_e2e_support.h"
#include "raw_capture_read.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

using testsupport::CapturedRecord;
using testsupport::readCapture;

using namespace std::string_literals;
using namespace std::chrono_literals;
using testsupport::AppProcess;
using testsupport::Packet;
using testsupport::TempDir;
using testsupport::UdpSocket;
using testsupport::waitFor;
using testsupport::zentrelLines;

namespace {

// A recorder on two data ports (base + 100, base + 101), started by /START on base + 50.
class Recorder {
public:
    explicit Recorder(int base) : base(base) { }
    // Index 0 or 1, the recorder's two data ports. The tests space their bases 100 apart, from
    // 19050 to 19850, so no two recorders share a data or control port.
    int port(int index) const { return base + 100 + index; }

    // Binds the ports with these arguments; with record, also opens a recording.
    void start(const std::vector<std::string>& args, bool record = true)
    {
        // Written before the process starts, as it holds the ports that the wait below looks for.
        testsupport::writeFile(app.dataDir() + "/configuration.xml", testsupport::configuration(control(), base, 1, 1));
        app.start(args);
        // UDP reports nothing to the sender about a datagram that came before the port was bound,
        // so no test may send until the process holds all three ports.
        ASSERT_TRUE(waitFor(
            [&] {
                return testsupport::udpPortsBound(app.pid(), {control(), port(0), port(1)});
            },
            10s))
            << app.stderrText();
        // A failed ASSERT returns from its own function only; callers wrap start() in
        // ASSERT_NO_FATAL_FAILURE to stop there too.
        if (record) {
            ASSERT_NO_FATAL_FAILURE(openRecording());
        }
    }
    // Sends /START and waits until the process has told on stderr that it records. The search
    // covers the whole stderr text, so this serves one recording per process: a second call could
    // be satisfied by the first one's line.
    void openRecording()
    {
        Packet p;
        *p << osc::BeginMessage("/START") << osc::EndMessage;
        UdpSocket().send(control(), p.bytes());
        ASSERT_TRUE(waitFor([&] { return app.stderrText().find("zentrel: recording to ") != std::string::npos; }, 5s))
            << app.stderrText();
    }
    // Read after the process has ended. The check for exactly one file is an EXPECT because ASSERT
    // cannot be used in a function that returns a value; with no file the result is empty and the
    // caller's comparison fails as well.
    std::vector<std::string> dumpRecords() const
    {
        const auto files = testsupport::listFiles(app.dataDir(), ".oscdump");
        EXPECT_EQ(files.size(), 1u);
        return files.empty() ? std::vector<std::string>{}
                             : testsupport::dumpRecords(testsupport::readFile(app.dataDir() + "/" + files[0]));
    }
    std::vector<CapturedRecord> capture() const
    {
        const auto files = testsupport::listFiles(app.dataDir(), ".pcap");
        EXPECT_EQ(files.size(), 1u);
        return files.empty() ? std::vector<CapturedRecord>{} : readCapture(app.dataDir() + "/" + files[0]);
    }
    // The summary line of a port, of the total ("total") or of a forward target ("forward H:P").
    std::string line(const std::string& what) const
    {
        // rfind with position 0 is a prefix test. The ": " is part of the prefix, so "port 1925"
        // would not match "port 19250: ...". From "total: received 9, ..." the caller gets
        // "received 9, ...".
        for (const std::string& l : zentrelLines(app.stderrText(), true))
            if (l.rfind(what + ": ", 0) == 0)
                return l.substr(what.size() + 2);
        // A missing line gives an empty string, which equals none of the expected figures.
        return "";
    }

    // Declared before app, which is built from it: members are destroyed in reverse order, so the
    // process object goes before its folder.
    TempDir dir;
    AppProcess app{dir};

private:
    int control() const { return base + 50; }
    int base;
};

std::string message(const std::string& address, int value)
{
    Packet p;
    *p << osc::BeginMessage(address.c_str()) << value << osc::EndMessage;
    return p.bytes();
}

// One datagram with a message per address, in the order given; the filter decides on each of them
// separately.
std::string bundle(const std::vector<std::string>& addresses)
{
    Packet p;
    *p << osc::BeginBundleImmediate;
    for (const std::string& address : addresses)
        *p << osc::BeginMessage(address.c_str()) << 1 << osc::EndMessage;
    *p << osc::EndBundle;
    return p.bytes();
}

// The address field of each record.
std::vector<std::string> addresses(const std::vector<std::string>& records)
{
    std::vector<std::string> out;
    // The address is the fifth field, index 4; at() throws on a shorter record instead of reading
    // past its end.
    for (const std::string& record : records)
        out.push_back(testsupport::fields(record).at(4));
    return out;
}

// A message is kept when one of the patterns matches it. The two vectors of a datagram must have
// the same length, as the test reads matches[i] for each name without a check.
struct FilterCase {
    std::vector<std::string> patterns;
    // Each datagram's message addresses (more than one: a bundle), and which of them match.
    std::vector<std::pair<std::vector<std::string>, std::vector<bool>>> datagrams;
};

// In the second case "/s1/5" matches because '?' takes the 1, 5 is outside 0-4 and '*' may be
// empty. "/s1/4x" fails on the 4, and "/s12/9" because '?' stands for exactly one character.
const FilterCase filterCases[] = {
    {{"/skeleton/*", "/joint/{head,hand}"},
        {
            {{"/skeleton/1"}, {true}}, {{"/skeleton/1/x"}, {false}},  // a wildcard never spans a '/'
            {{"/skeleton"}, {false}}, {{"/joint/head"}, {true}}, {{"/joint/hand"}, {true}}, {{"/joint/foot"}, {false}},
            {{"/joint/headx"}, {false}}, {{"/joint/head", "/other", "/skeleton/2"}, {true, false, true}},
            {{"/other", "/joint/foot"}, {false, false}},  // every message filtered
        }},
    {{"/s?/[!0-4]*"},
        {
            {{"/s1/5"}, {true}},
            {{"/s1/4x"}, {false}},
            {{"/s12/9"}, {false}},
            {{"/sx/z", "/s1/3"}, {true, false}},
        }},
};

// Runs each case with and without --raw, building the expected dump and the filtered count from
// the table while sending. Received counts datagrams but filtered counts messages: the first case
// sends 9 datagrams and has 7 messages filtered, 5 recorded.
TEST(Filter, DumpHoldsTheMatchingMessagesRawCaptureEveryDatagramSummaryTheFiltered)
{
    int base = 19150;
    for (const FilterCase& c : filterCases) {
        for (const bool raw : {true, false}) {
            SCOPED_TRACE(c.patterns[0] + (raw ? " --raw" : ""));
            std::vector<std::string> args;
            for (const std::string& pattern : c.patterns)
                args.insert(args.end(), {"--filter", pattern});
            if (raw)
                args.push_back("--raw");
            // A new process, folder and set of ports for each run, so nothing left from one run
            // can reach the next.
            Recorder recorder(base);
            base += 100;
            ASSERT_NO_FATAL_FAILURE(recorder.start(args));

            UdpSocket sender;
            std::vector<std::string> sent, expected;
            std::uint64_t filtered = 0;
            for (const auto& [names, matches] : c.datagrams) {
                // A single name goes out as a plain message, several as a bundle; sent keeps the
                // exact bytes for the raw capture comparison.
                sent.push_back(names.size() == 1 ? message(names[0], 7) : bundle(names));
                sender.send(recorder.port(0), sent.back());
                for (std::size_t i = 0; i < names.size(); ++i) {
                    if (matches[i])
                        expected.push_back(names[i]);
                    else
                        ++filtered;
                }
            }
            // Nothing tells the sender that a datagram was read, so the recorder gets time to take
            // them in before it is stopped.
            std::this_thread::sleep_for(200ms);
            EXPECT_EQ(recorder.app.terminate(), 0) << recorder.app.stderrText();

            // Compared without sorting: all datagrams went from one socket to one port, so the
            // records must keep their order, also within a bundle.
            EXPECT_EQ(addresses(recorder.dumpRecords()), expected);
            if (raw) {
                std::vector<std::string> captured;
                for (const CapturedRecord& r : recorder.capture())
                    captured.push_back(r.payload);
                EXPECT_EQ(captured, sent) << "every datagram, filtered ones too";
            }
            // A datagram whose messages were all filtered is recorded, with or without its raw copy: not lost.
            const std::string figures = "received " + std::to_string(sent.size())
                + ", rejected 0, dropped 0, lost 0, filtered " + std::to_string(filtered) + ", outside 0";
            // Port 0 got all the traffic, so its line and the total must show the same figures.
            EXPECT_EQ(recorder.line("port " + std::to_string(recorder.port(0))), figures);
            EXPECT_EQ(recorder.line("total"), figures);
        }
    }
}

TEST(Filter, CountsOnlyWhileRecordingAndLeavesRejectedDatagramsRejected)
{
    Recorder recorder(19550);
    ASSERT_NO_FATAL_FAILURE(recorder.start({"--filter", "/keep"}, false));
    UdpSocket sender;
    sender.send(recorder.port(1), message("/other", 1));  // no recording open: neither recorded nor filtered
    // /START goes to another port, and datagrams on different sockets have no order among them.
    // The pause lets "/other" be read while no recording is open, so that it counts as outside.
    std::this_thread::sleep_for(50ms);
    ASSERT_NO_FATAL_FAILURE(recorder.openRecording());
    sender.send(recorder.port(1), message("/other", 2));
    sender.send(recorder.port(1), message("/keep", 3));
    // The tag announces a four-byte integer but two bytes follow. The s suffix keeps the zero
    // bytes, at the first of which a plain C string would end.
    sender.send(recorder.port(1), "/bad\0\0\0\0,i\0\0\x01\x02"s);  // cut short: rejected, not filtered
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(recorder.app.terminate(), 0) << recorder.app.stderrText();
    EXPECT_EQ(addresses(recorder.dumpRecords()), std::vector<std::string>{"/keep"});
    // The four received are one outside, one filtered, one rejected and the recorded "/keep",
    // which has no figure of its own.
    EXPECT_EQ(recorder.line("port " + std::to_string(recorder.port(1))),
        "received 4, rejected 1, dropped 0, lost 0, filtered 1, outside 1");
}

// ---- --forward

// Datagrams every target must get as sent: messages, a bundle, malformed, empty, one past the
// receive head and one near the UDP maximum.
std::vector<std::string> forwardTable()
{
    // The last entry is an empty datagram, which UDP carries as a datagram of length zero.
    std::vector<std::string> table{message("/a", 1), bundle({"/b", "/c"}), "/bad\0\0\0\0,i\0\0\x01\x02"s, ""};
    for (const std::size_t size : {std::size_t{5000}, std::size_t{65000}}) {
        std::string bytes = "/big"s + std::string(4, '\0') + ",b\0\0"s;
        // The header takes 8 bytes of address and 4 of type tags, the blob's length another 4:
        // size 5000 leaves 4984. Both blobs are multiples of four, so OSC needs no padding after
        // them; another size might.
        const std::size_t blob = size - bytes.size() - 4;
        // The length goes out as a big-endian 32-bit number: 4984 is 0x1378, so the bytes are 00
        // 00 13 78.
        bytes += std::string{char(blob >> 24), char(blob >> 16 & 0xFF), char(blob >> 8 & 0xFF), char(blob & 0xFF)};
        // 13 is odd, so the pattern runs through all 256 byte values before it repeats; a cut or
        // shifted copy does not compare equal.
        for (std::size_t i = 0; i < blob; ++i)
            bytes += static_cast<char>(i * 13);
        table.push_back(bytes);
    }
    return table;
}

// Every datagram the socket gets until it is quiet for quietMs, at most limit.
std::vector<std::string> drain(UdpSocket& socket, std::size_t limit, int quietMs = 500)
{
    // The loop goes on by receive()'s result, not by the datagram's length, so an empty datagram
    // is kept like the others. Callers pass one more than they expect, so that a duplicate would
    // show up.
    std::vector<std::string> got;
    std::string datagram;
    while (got.size() < limit && socket.receive(datagram, quietMs))
        got.push_back(datagram);
    return got;
}

TEST(Forward, EveryTargetGetsEveryDatagramAsSentWhileTheRecorderRecordsAndFiltersAsUsual)
{
    // The targets are bound before the recorder starts, so no forwarded datagram meets a closed
    // port and the refused figure must be 0.
    UdpSocket first, second;
    Recorder recorder(19650);
    const std::string one = "127.0.0.1:" + std::to_string(first.port());
    const std::string two = "localhost:" + std::to_string(second.port());
    // What the filter leaves out of the dump is forwarded all the same.
    ASSERT_NO_FATAL_FAILURE(recorder.start({"--forward", one, "--forward", two, "--filter", "/[a-c]"}, false));

    UdpSocket sender;
    const std::vector<std::string> table = forwardTable();
    // Before the recording: forwarded, not recorded.
    sender.send(recorder.port(0), message("/early", 0));
    // No pause is needed before this: should "/early" be read only after /START, the filter still
    // keeps it out of the dump, and it is forwarded either way.
    ASSERT_NO_FATAL_FAILURE(recorder.openRecording());
    std::vector<std::string> expected{message("/early", 0)};
    for (std::size_t i = 0; i < table.size(); ++i) {
        // Even entries go to port 0, odd ones to port 1, so both receive threads have something to
        // forward.
        sender.send(recorder.port(static_cast<int>(i % 2)), table[i]);
        expected.push_back(table[i]);
    }
    // Two receive threads forward the two ports' datagrams: each port's in order, the ports interleaved.
    std::sort(expected.begin(), expected.end());
    for (UdpSocket* target : {&first, &second}) {
        std::vector<std::string> got = drain(*target, expected.size() + 1);
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, expected) << "byte for byte";
    }
    EXPECT_EQ(recorder.app.terminate(), 0) << recorder.app.stderrText();
    std::vector<std::string> recorded = addresses(recorder.dumpRecords());
    std::sort(recorded.begin(), recorded.end());  // the two ports' records interleave either way
    EXPECT_EQ(recorded, (std::vector<std::string>{"/a", "/b", "/c"}));
    // "/early" and the six table entries: sent 7 to each target.
    const std::string figures = "sent " + std::to_string(expected.size()) + ", refused 0, dropped 0";
    EXPECT_EQ(recorder.line("forward " + one), figures) << recorder.app.stderrText();
    EXPECT_EQ(recorder.line("forward " + two), figures);
    const auto lines = zentrelLines(recorder.app.stderrText(), true);
    // Guards the index below: the last three lines must be the total and the two forward lines.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[lines.size() - 3].rfind("total: ", 0), 0u) << "the forward lines follow the capture summary";
}

// A socket bound to [::1] on a port of the kernel's choosing, closed at the end of the test.
struct Ipv6Sink {
    Ipv6Sink()
    {
        // Where the system has no IPv6 this gives -1; port then stays 0, on which the test skips
        // itself.
        fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        socklen_t length = sizeof a;
        // The zeroed port in the address lets the kernel choose one; getsockname reads the choice
        // back. Port is set only when both calls succeed.
        if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0
            && ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0)
            port = ntohs(a.sin6_port);
    }
    ~Ipv6Sink()
    {
        if (fd >= 0)
            ::close(fd);
    }
    // Every datagram until the socket is quiet for half a second, at most limit, each from [::1].
    std::vector<std::string> drain(std::size_t limit)
    {
        std::vector<std::string> got;
        // Larger than the largest UDP payload, so recvfrom never cuts a datagram short.
        std::vector<char> buffer(70000);
        while (got.size() < limit) {
            pollfd ready{fd, POLLIN, 0};
            if (::poll(&ready, 1, 500) <= 0)
                break;
            sockaddr_in6 from{};
            socklen_t length = sizeof from;
            const ssize_t n
                = ::recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
            // Only a negative result is an error; 0 is the empty datagram of the table and must be
            // kept.
            if (n < 0)
                break;
            EXPECT_TRUE(from.sin6_family == AF_INET6 && IN6_IS_ADDR_LOOPBACK(&from.sin6_addr));
            got.emplace_back(buffer.data(), static_cast<std::size_t>(n));
        }
        return got;
    }
    int fd = -1;
    int port = 0;  // 0: no IPv6 loopback
};

TEST(Forward, Ipv6TargetGetsEveryDatagramOverIpv6)
{
    Ipv6Sink sink;
    if (sink.port == 0)
        GTEST_SKIP() << "no IPv6 loopback here";
    const std::string target = "[::1]:" + std::to_string(sink.port);
    Recorder recorder(19050);
    ASSERT_NO_FATAL_FAILURE(recorder.start({"--forward", target}));
    UdpSocket sender;
    std::vector<std::string> expected = forwardTable();
    // Spread over both data ports, hence the sorting of both lists before they are compared.
    for (std::size_t i = 0; i < expected.size(); ++i)
        sender.send(recorder.port(static_cast<int>(i % 2)), expected[i]);
    std::vector<std::string> got = sink.drain(expected.size() + 1);
    std::sort(got.begin(), got.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got, expected) << "byte for byte";
    EXPECT_EQ(recorder.app.terminate(), 0) << recorder.app.stderrText();
    EXPECT_EQ(recorder.line("forward " + target), "sent " + std::to_string(expected.size()) + ", refused 0, dropped 0")
        << recorder.app.stderrText();
}

TEST(Forward, ClosedTargetShowsRefusedSendsAndSlowsNothing)
{
    UdpSocket open;
    // A port with no socket on it: sends there are answered with a refusal from the local host.
    const int closed = testsupport::freeUdpPort();
    Recorder recorder(19750);
    const std::string dead = "127.0.0.1:" + std::to_string(closed);
    ASSERT_NO_FATAL_FAILURE(
        recorder.start({"--forward", dead, "--forward", "127.0.0.1:" + std::to_string(open.port())}));
    UdpSocket sender;
    constexpr int count = 2000;
    for (int i = 0; i < count; ++i) {
        sender.send(recorder.port(i % 2), message("/n", i));
        // Twenty short pauses over the 2000 datagrams give the receivers time to empty their
        // socket buffers, as the test expects none lost.
        if (i % 100 == 99)
            std::this_thread::sleep_for(2ms);
    }
    EXPECT_EQ(drain(open, count + 1).size(), static_cast<std::size_t>(count)) << "the other target gets every one";
    EXPECT_EQ(recorder.app.terminate(), 0) << recorder.app.stderrText();
    EXPECT_EQ(recorder.dumpRecords().size(), static_cast<std::size_t>(count));
    // Without --filter the summary has no filtered figure.
    EXPECT_EQ(recorder.line("total"), "received 2000, rejected 0, dropped 0, lost 0, outside 0");
    // Each refusal is told on a later send, which is then made again: every datagram is sent.
    const std::string line = recorder.line("forward " + dead);
    // How many refusals are told depends on timing, so the line is parsed and refused only has to
    // be above zero. An absent line converts nothing and fails the check for three numbers.
    unsigned long sent = 0, refused = 0, dropped = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "sent %lu, refused %lu, dropped %lu", &sent, &refused, &dropped), 3) << line;
    EXPECT_EQ(sent, static_cast<unsigned long>(count));
    EXPECT_GT(refused, 0u) << line;
    EXPECT_EQ(dropped, 0u);
}

// Exit status 2 stands for a target that cannot be resolved, 1 for one that is a data port of the
// recorder itself. The clash must be found however the local host is written: by name, IPv4, IPv6
// or IPv4-mapped IPv6, and also in a second target after a usable one.
TEST(Forward, TargetThatCannotBeUsedEndsTheStartUpBeforeAnyPortIsBound)
{
    const struct Case {
        std::vector<std::string> args;
        int status;
        // Compared as a prefix: the first case stops before the resolver's own text, which differs
        // between systems.
        std::string line;
    } cases[] = {
        {{"--forward", "no-such-host.invalid:9000"}, 2,
            "option '--forward': 'no-such-host.invalid:9000': cannot resolve no-such-host.invalid: "},
        {{"--forward", "127.0.0.1:9000", "--forward", "127.0.0.1:19951"}, 1,
            "forward 127.0.0.1:19951: a data port of this recorder; choose another"},
        {{"--forward", "localhost:19950"}, 1, "forward localhost:19950: a data port of this recorder; choose another"},
        {{"--forward", "[::1]:19951"}, 1, "forward [::1]:19951: a data port of this recorder; choose another"},
        {{"--forward", "[::ffff:127.0.0.1]:19950"}, 1,
            "forward [::ffff:127.0.0.1]:19950: a data port of this recorder; choose another"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        TempDir dir;
        AppProcess app(dir);
        // Base 19850 makes the data ports 19950 and 19951, the ones the cases name.
        testsupport::writeFile(app.dataDir() + "/configuration.xml", testsupport::configuration(-1, 19850, 1, 1));
        app.start(c.args);
        // The process is expected to end by itself, so the status is that of its failed start.
        EXPECT_EQ(app.signalAndWait(0), c.status);
        const auto lines = zentrelLines(app.stderrText(), true);
        // Exactly one line: the error and nothing of a recorder that got further; it also guards
        // lines[0].
        ASSERT_EQ(lines.size(), 1u) << app.stderrText();
        EXPECT_EQ(lines[0].substr(0, c.line.size()), c.line);
        EXPECT_TRUE(testsupport::listFiles(app.dataDir(), ".oscdump").empty());
    }
}

}  // namespace
