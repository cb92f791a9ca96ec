// The executable with --ipv6 (or <ipv6 value="1"/>) on ports 13500-13519 of its own: one socket
// on :: hears IPv6 and IPv4 senders, the IPv4 ones recorded byte for byte as without it.

#include "commandline_e2e_support.h"
#include "loopback_sender.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>

using namespace testsupport;

namespace {

// Runs the recorder as a child process, sends it datagrams from fixed loopback ports and compares
// the dump, the listing, the error output and the capture it leaves. One run without IPv6 gives
// the reference; two more, switched on by option and by setting, must repeat its IPv4 records and
// add the IPv6 one. record() carries out a run from start to exit and hands back the texts and
// paths. The runs use the same port 13500, so each one has to end before the next begins.
const std::string catPath = ZENTREL_CAT_PATH;

// The tags are "ifs". 0.5 is exact in binary, so it prints as 0.5 wherever the tests look for it.
std::string message(const char* address, int value, const char* text)
{
    Packet p;
    *p << osc::BeginMessage(address) << value << 0.5f << text << osc::EndMessage;
    return p.bytes();
}

struct Recorded {
    std::vector<std::string> records;  // the dump's, elapsed-ms set to 0
    std::string out;                   // standard output (--print)
    std::string err;
    // Stays empty when no dump was found, as capturePath does when there is no .pcap file.
    std::string dumpPath;
    std::string capturePath;  // with --raw
};

// Runs the recorder on port with args, sends each datagram from its sender, ends it and reads the dump.
Recorded record(const TempDir& dir, const std::vector<std::string>& args, const std::string& config,
    const std::vector<std::pair<const LoopbackSender*, std::string>>& datagrams, std::uint16_t port)
{
    AppProcess app(dir);
    // The configuration has to be in place before the process starts.
    if (!config.empty())
        writeFile(app.dataDir() + "/configuration.xml", config);
    app.start(args);
    Recorded run;
    // The mode line comes once every port is bound.
    EXPECT_TRUE(waitFor([&] { return app.saidOnStderr("zentrel: recording at once on "); })) << app.stderrText();
    for (const auto& [sender, bytes] : datagrams)
        EXPECT_TRUE(sender->send(port, bytes));
    const std::size_t wanted = datagrams.size();
    // Callers send /end last, and its listing shows that the recorder has got through the
    // datagrams. The result is not checked: after 2 s without /end the run goes on, and the
    // caller's count of records shows what is missing. With no datagrams the wait ends at once.
    waitFor([&] { return app.stdoutText().find("/end") != std::string::npos || wanted == 0; },
        std::chrono::milliseconds(2000));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(app.terminate(), 0) << app.stderrText();
    // Taken after the exit, so that lines written while shutting down are included.
    run.out = app.stdoutText();
    run.err = app.stderrText();
    const auto files = listFiles(app.dataDir(), ".oscdump");
    EXPECT_EQ(files.size(), 1u) << run.err;
    if (files.empty())
        return run;
    run.dumpPath = app.dataDir() + "/" + files[0];
    const auto captures = listFiles(app.dataDir(), ".pcap");
    if (!captures.empty())
        run.capturePath = app.dataDir() + "/" + captures[0];
    // Elapsed time differs from run to run, so the second NUL-separated field becomes "0" to make
    // records comparable. For "13500\0" "37\0" "::1...", first is 5 and second is 8, so the 2
    // characters from position 6 are replaced.
    for (std::string r : dumpRecords(readFile(run.dumpPath))) {
        const std::size_t first = r.find('\0');
        const std::size_t second = r.find('\0', first + 1);
        run.records.push_back(r.replace(first + 1, second - first - 1, "0"));
    }
    return run;
}

// Port 0 lets the kernel choose, so the probe does not occupy 13511, which the test needs
// afterwards.
bool canBindIpv6Loopback()
{
    LoopbackSender probe(true, 0);
    return probe.ok();
}

// A capture of --ipv6: link type raw IP, each datagram in its own family, as zentrel-cat and tcpdump read it.
void checkCapture(const TempDir& dir, const std::string& path)
{
    // The link type is the last field of the 24-byte pcap file header, at offset 20; 0x65 is 101,
    // low byte first. The explicit length 4 keeps the NUL bytes in the expected string.
    EXPECT_EQ(readFile(path).substr(20, 4), std::string("\x65\0\0\0", 4)) << "LINKTYPE_RAW";
    const RunResult cat = testsupport::run({catPath, path}, dir.path());
    EXPECT_EQ(cat.status, 0) << cat.err;
    EXPECT_NE(cat.out.find("Z 13500 [::1]:13511 /six ifs 6 0.5 \"bracketed\"\n"), std::string::npos) << cat.out;
    EXPECT_NE(cat.out.find("Z 13500 127.0.0.1:13510 /four ifs 4 0.5 \"dotted\"\n"), std::string::npos) << cat.out;
    const RunResult dump = testsupport::run({"tcpdump", "-nn", "-vv", "-r", path}, dir.path());
    if (dump.status == 127)
        return;  // tcpdump is not installed
    EXPECT_EQ(dump.status, 0) << dump.err;
    // With -vv tcpdump verifies checksums and writes "bad" beside a wrong one.
    EXPECT_EQ(dump.out.find("bad"), std::string::npos) << dump.out;
    // Length 36 is the OSC message: "/six" padded to 8, ",ifs" to 8, 4 for the int, 4 for the
    // float and "bracketed" padded to 12. "dotted" takes only 8, which gives the 32 below.
    EXPECT_NE(dump.out.find("::1.13511 > ::1.13500: [udp sum ok] UDP, length 36"), std::string::npos) << dump.out;
    EXPECT_NE(dump.out.find("127.0.0.1.13510 > 127.0.0.1.13500: [udp sum ok] UDP, length 32"), std::string::npos)
        << dump.out;
}

}  // namespace

TEST(Ipv6, OneSocketRecordsBothFamiliesAndIpv4AsWithout)
{
    if (!canBindIpv6Loopback())
        GTEST_SKIP() << "::1 cannot be bound here (no IPv6 on loopback)";
    // Both senders live through all the runs, so their ports, which are part of each record, stay
    // the same.
    LoopbackSender four(false, 13510), six(true, 13511);
    ASSERT_TRUE(four.ok() && six.ok());
    const std::string fromFour = message("/four", 4, "dotted");
    const std::string fromSix = message("/six", 6, "bracketed");
    const std::string end = message("/end", 0, "");

    TempDir plain;
    const Recorded before
        = record(plain, {"-p", "13500", "--print", "--raw"}, "", {{&four, fromFour}, {&four, end}}, 13500);
    ASSERT_EQ(before.records.size(), 2u) << before.err;
    ASSERT_FALSE(before.capturePath.empty());
    EXPECT_EQ(readFile(before.capturePath).substr(20, 4), std::string("\xe4\0\0\0", 4)) << "LINKTYPE_IPV4 as ever";

    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string config;
    };
    // Only the first case asks for --raw, so checkCapture runs for that one alone.
    const Case cases[] = {
        {"--ipv6", {"-p", "13500", "--print", "--ipv6", "--raw"}, ""},
        {"ipv6 setting", {"-p", "13500", "--print"}, "<zentrel><ipv6 value=\"1\"/></zentrel>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh directory per case keeps record()'s expectation of exactly one dump true.
        TempDir dir;
        const Recorded after = record(dir, c.args, c.config, {{&four, fromFour}, {&six, fromSix}, {&four, end}}, 13500);
        ASSERT_EQ(after.records.size(), 3u) << after.err;
        EXPECT_EQ(after.records[0], before.records[0]) << "an IPv4 sender is recorded as without --ipv6";
        // The IPv6 datagram went in between, so /end is third here but second in the reference
        // run.
        EXPECT_EQ(after.records[2], before.records[1]);
        // From here on this name hides the sender. NULs become '|' so that the whole record can be
        // compared with a plain literal.
        std::string six = after.records[1];
        std::replace(six.begin(), six.end(), '\0', '|');
        EXPECT_EQ(six, "13500|0|::1|13511|/six|ifs|6|0.5|bracketed|\n");
        EXPECT_NE(after.out.find(" 13500 127.0.0.1:13510 /four ifs 4 0.5 \"dotted\"\n"), std::string::npos)
            << after.out;
        EXPECT_NE(after.out.find(" 13500 [::1]:13511 /six ifs 6 0.5 \"bracketed\"\n"), std::string::npos) << after.out;
        // A dual-stack socket sees IPv4 peers as ::ffff:a.b.c.d; that form must not reach the
        // messages.
        EXPECT_EQ(after.err.find("::ffff:"), std::string::npos) << after.err;

        const RunResult cat = testsupport::run({catPath, after.dumpPath}, dir.path());
        EXPECT_EQ(cat.status, 0) << cat.err;
        EXPECT_NE(cat.out.find(" [::1]:13511 /six ifs 6 0.5 \"bracketed\"\n"), std::string::npos) << cat.out;
        EXPECT_NE(cat.out.find(" 127.0.0.1:13510 /four ifs 4 0.5 \"dotted\"\n"), std::string::npos) << cat.out;
        if (!after.capturePath.empty())
            checkCapture(dir, after.capturePath);
    }
}
