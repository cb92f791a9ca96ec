// The real executable, run headless in a temporary folder, fed over UDP on
// 127.0.0.1 and ended with SIGTERM. Ports: the default grid, 9500-9900, 20100-20302,
// 22990-24099 and 32100-32290.

#include "test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <map>

using namespace std::string_literals;
using testsupport::AppProcess;
using testsupport::configuration;
using testsupport::Packet;
using testsupport::procEntries;
using testsupport::TempDir;
using testsupport::threadCount;
using testsupport::udpPortsBound;
using testsupport::UdpSender;
using testsupport::waitFor;

namespace {

// Records of a stored dump file with the elapsed field blanked, grouped by port in file order.
std::map<std::string, std::vector<std::string>> byPort(const std::string& stored)
{
    // A record starts with port, elapsed, sender address and sender port, each ended by a NUL. The
    // elapsed digits change from run to run, so they are checked for form only and replaced by E;
    // the rest can then be compared byte for byte.
    std::map<std::string, std::vector<std::string>> result;
    for (const auto& record : testsupport::dumpRecords(stored)) {
        // For port 25100 and elapsed 123, portEnd is 5 and elapsedEnd 9, so the three digits start
        // at 6.
        std::size_t portEnd = record.find('\0');
        std::size_t elapsedEnd = record.find('\0', portEnd + 1);
        std::string elapsed = record.substr(portEnd + 1, elapsedEnd - portEnd - 1);
        EXPECT_FALSE(elapsed.empty());
        EXPECT_EQ(elapsed.find_first_not_of("0123456789"), std::string::npos) << elapsed;
        result[record.substr(0, portEnd)].push_back(record.substr(0, portEnd + 1) + "E" + record.substr(elapsedEnd));
    }
    return result;
}

// Stored form of records: every line feed as CR LF.
std::string stored(const std::string& records)
{
    std::string out;
    for (char c : records)
        out += c == '\n' ? "\r\n"s : std::string(1, c);
    return out;
}

// With no configuration file in the folder the program falls back on its built-in grid and records
// from the start. The test compares what was sent to each port with what the dump holds after
// SIGTERM.
TEST(EndToEnd, DefaultGridRecordsEveryMessageUntilSigterm)
{
    TempDir dir;
    AppProcess app(dir);
    app.start();
    std::set<int> grid;
    for (int streamer = 1; streamer <= 4; ++streamer)
        for (int skeleton = 0; skeleton <= 6; ++skeleton)
            grid.insert(25000 + 100 * streamer + skeleton);
    // The mode line follows the recorders' start: a datagram before it would count as outside a recording.
    ASSERT_TRUE(waitFor([&] { return udpPortsBound(app.pid(), grid) && app.saidOnStderr("recording at once on "); },
        std::chrono::seconds(10)))
        << app.stderrText();
    EXPECT_EQ(testsupport::boundUdpPorts(app.pid()), grid) << "no other socket";

    UdpSender sender;
    const std::string from = "127.0.0.1\0"s + std::to_string(sender.localPort()) + '\0';
    std::map<std::string, std::string> expected;
    // Sends one datagram and notes the records it should leave on that port. A bundle gives
    // several, so the text is cut after each line feed and each piece gets its own prefix; empty
    // text means that nothing is expected.
    auto send = [&](int port, const std::string& datagram, const std::string& records) {
        sender.send(port, datagram);
        std::string prefix = std::to_string(port) + "\0E\0"s + from;
        std::size_t begin = 0;
        while (begin < records.size()) {
            std::size_t end = records.find('\n', begin);
            // Records here hold no line feed but their last byte unless marked with \x01.
            std::string one = records.substr(begin, end - begin + 1);
            for (auto& c : one)
                if (c == '\x01')
                    c = '\n';
            expected[std::to_string(port)] += prefix + one;
            begin = end + 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    };

    Packet worked, lineFeed, chars, blob, bundle, numbers;
    *worked << osc::BeginMessage("/joint") << 7 << 0.5f << "head" << osc::EndMessage;
    *lineFeed << osc::BeginMessage("/text") << "two\nlines" << osc::EndMessage;
    *chars << osc::BeginMessage("/c") << 'A' << '\0' << osc::EndMessage;
    *blob << osc::BeginMessage("/blob") << 3 << osc::Blob("\n\n\n", 3) << osc::EndMessage;
    *numbers << osc::BeginMessage("/n") << -1 << 1234567.0f << 2.0 << osc::int64(1) << 0.00001 << osc::EndMessage;
    *bundle << osc::BeginBundleImmediate << osc::BeginMessage("/A") << osc::EndMessage << osc::BeginBundle(7)
            << osc::BeginMessage("/B") << osc::EndMessage << osc::EndBundle << osc::BeginMessage("/C")
            << osc::EndMessage << osc::EndBundle;

    // The literals are split where a digit follows a NUL: joined, \0 and 7 would be read as the
    // single octal escape \07.
    send(25100, worked.bytes(),
        "/joint\0ifs\0"
        "7\0"
        "0.5\0head\0\n"s);
    send(25100, lineFeed.bytes(), "/text\0s\0two\x01lines\0\n"s);
    // The second argument is itself a NUL: after A and its separator come that NUL, its own
    // separator and the line feed.
    send(25203, chars.bytes(), "/c\0cc\0A\0\0\0\n"s);
    // The type tag asks for an int32, but the eight bytes end before its four.
    send(25203, "/a\0\0,i\0\0"s, "");  // malformed: dropped, receiving goes on
    // A blob appears as b among the type tags and adds no value, so its three line feeds cannot
    // break up the record.
    send(25203, blob.bytes(),
        "/blob\0ib\0"
        "3\0\n"s);
    // Floating-point values have six significant digits, so 1234567 becomes 1.23457e+06; 2.0 is
    // written as 2, and only its tag d tells it from an integer.
    send(25406, numbers.bytes(),
        "/n\0ifdhd\0-1\0"
        "1.23457e+06\0"
        "2\0"
        "1\0"
        "1e-05\0\n"s);
    // The nested bundle is flattened where it stands, so /B comes between /A and /C. Without
    // arguments the tag field is empty, hence two NULs before the line feed.
    send(25406, bundle.bytes(), "/A\0\0\n/B\0\0\n/C\0\0\n"s);
    send(25406, testsupport::addressOnly("/bare"), "/bare\0\0\n"s);

    // Everything sent before the signal is written by the orderly exit.
    EXPECT_EQ(app.terminate(), 0);
    auto files = testsupport::listFiles(app.dataDir(), ".oscdump");
    ASSERT_EQ(files.size(), 1u);
    std::string content = testsupport::readFile(app.dataDir() + "/" + files[0]);
    auto got = byPort(content);
    // got[port] adds an empty entry for a port without records, so a missing port fails in this
    // loop; the size check after it catches records on ports that should have none.
    for (const auto& [port, records] : expected) {
        std::string joined;
        for (const auto& r : got[port])
            joined += r;
        EXPECT_EQ(stored(joined), stored(records)) << "port " << port;
    }
    EXPECT_EQ(got.size(), expected.size());

    // One NUL and line feed for each of the 28 ports, 4 streamers times 7 skeletons. Only the
    // start of standard output is compared.
    std::string separators;
    for (int i = 0; i < 28; ++i)
        separators += "\0\n"s;
    EXPECT_EQ(app.stdoutText().substr(0, separators.size()), separators) << "one separator line per recorder";
    std::string err = app.stderrText();
    EXPECT_NE(err.find("running without a window"), std::string::npos) << err;
    EXPECT_NE(err.find("no config file at configuration.xml, fallback on default one\n"), std::string::npos) << err;
}

TEST(EndToEnd, ConfigurationWithoutControlPortBindsTheGridAndNeverRecords)
{
    TempDir dir;
    AppProcess app(dir);
    // The numbers are control port, base, highest skeleton index and streamer count. Ports are
    // base + 100 * streamer + skeleton, so 20000, 2 and 3 give the nine below; a control port of 0
    // opens no socket and starts no recording.
    testsupport::writeFile(app.dataDir() + "/configuration.xml", configuration(0, 20000, 2, 3));
    app.start();
    const std::set<int> nine = {20100, 20101, 20102, 20200, 20201, 20202, 20300, 20301, 20302};
    ASSERT_TRUE(waitFor([&] { return udpPortsBound(app.pid(), nine); })) << app.stderrText();
    EXPECT_EQ(testsupport::boundUdpPorts(app.pid()), nine);
    UdpSender sender;
    Packet m;
    *m << osc::BeginMessage("/ignored") << osc::EndMessage;
    sender.send(20100, m.bytes());
    EXPECT_EQ(app.terminate(), 0);
    EXPECT_TRUE(testsupport::listFiles(app.dataDir(), ".oscdump").empty());
    // The first "config" in the output must begin the loaded line; a fallback message ahead of it
    // would put the word earlier and fail the check.
    EXPECT_EQ(app.stderrText().find("config configuration.xml loaded\n"), app.stderrText().find("config"));
}

TEST(EndToEnd, ControlPortStartsAndStopsRecordings)
{
    TempDir dir;
    AppProcess app(dir);
    const int control = 32290;
    testsupport::writeFile(app.dataDir() + "/configuration.xml", configuration(control, 32000, 0, 2));
    app.start();
    ASSERT_TRUE(waitFor([&] { return udpPortsBound(app.pid(), {control, 32100, 32200}); })) << app.stderrText();
    // The mode line ends set-up: every receive thread has been started by then.
    ASSERT_TRUE(waitFor([&] { return app.stderrText().find("waiting for /START") != std::string::npos; }))
        << app.stderrText();
    // Taken only once set-up has ended, since a receive thread started later would be mistaken for
    // the writer.
    const int idleThreads = threadCount(app.pid());
    EXPECT_TRUE(testsupport::listFiles(app.dataDir(), ".oscdump").empty());

    UdpSender sender;
    auto msg = [](const char* address, int value) {
        Packet p;
        *p << osc::BeginMessage(address) << value << osc::EndMessage;
        return p.bytes();
    };
    // The writer thread lives exactly while a recording is open.
    auto recording
        = [&](bool on) { return waitFor([&] { return threadCount(app.pid()) == idleThreads + (on ? 1 : 0); }); };
    // Control and data ports have separate sockets, so /STOP could overtake a datagram sent just
    // before it; the pause lets the data be taken first.
    auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(30)); };
    // The n-th recording is ready once the recorder says so: its files exist and the recorders push.
    auto ready = [&](std::size_t n) {
        return waitFor([&] {
            const std::string err = app.stderrText();
            // Standard error keeps growing over the whole run, so the lines are counted: merely
            // finding one would let the second recording pass on the first one's line.
            std::size_t said = 0;
            for (std::size_t at = err.find("zentrel: recording to "); at != std::string::npos;
                 at = err.find("zentrel: recording to ", at + 1))
                ++said;
            return said == n;
        });
    };

    sender.send(control, msg("/START", 0));
    ASSERT_TRUE(recording(true));
    ASSERT_TRUE(ready(1)) << app.stderrText();
    sender.send(32100, msg("/in-first", 1));
    sender.send(32200, msg("/in-first", 2));
    settle();
    sender.send(control, msg("/STOP", 0));
    ASSERT_TRUE(recording(false));
    // Sent with no recording open, this must show up in neither file; the pause after it keeps it
    // from being taken once the second recording has started.
    sender.send(32100, msg("/between", 3));
    settle();

    // A /START without an argument, inside a bundle whose time tag is not the immediate one, must
    // work like the bare message above.
    Packet startBundle;
    *startBundle << osc::BeginBundle(0xFFFFFFFFFFull) << osc::BeginMessage("/START") << osc::EndMessage
                 << osc::EndBundle;
    sender.send(control, startBundle.bytes());
    ASSERT_TRUE(recording(true));
    ASSERT_TRUE(ready(2)) << app.stderrText();
    sender.send(32200, msg("/in-second", 4));
    settle();
    EXPECT_EQ(app.terminate(), 0);

    auto files = testsupport::listFiles(app.dataDir(), ".oscdump");
    ASSERT_EQ(files.size(), 2u);
    std::vector<std::vector<std::string>> addresses;
    // Fields 0, 4 and 6 are port, address and first value, joined as in 32100/in-first1.
    for (const auto& f : files) {
        addresses.emplace_back();
        for (const auto& r : testsupport::dumpRecords(testsupport::readFile(app.dataDir() + "/" + f)))
            addresses.back().push_back(
                testsupport::fields(r)[0] + testsupport::fields(r)[4] + testsupport::fields(r)[6]);
    }
    // The two records came in on different ports and may stand in either order in the file.
    std::sort(addresses[0].begin(), addresses[0].end());
    EXPECT_EQ(addresses[0], (std::vector<std::string>{"32100/in-first1", "32200/in-first2"}));
    EXPECT_EQ(addresses[1], (std::vector<std::string>{"32200/in-second4"}));
}

#if defined(__SANITIZE_THREAD__)
// Under ThreadSanitizer the thousand threads take 0.6 s to end on an idle machine, and over
// 3 s beside a parallel test run.
const auto kThousandShutDown = std::chrono::seconds(15);
#else
// Used both as the time terminate may take and as the bound on the time measured around it.
const auto kThousandShutDown = std::chrono::seconds(5);
#endif

TEST(EndToEnd, ThousandRecordersBindRecordAndShutDownQuickly)
{
    TempDir dir;
    AppProcess app(dir);
    const int control = 22990;
    // 10 streamers of 100 ports: 23100 to 24099, below the kernel's ephemeral ports (32768 on),
    // which sockets of tests running alongside get when binding port 0.
    testsupport::writeFile(app.dataDir() + "/configuration.xml", configuration(control, 23000, 99, 10));
    std::set<int> ports{control};
    for (int p = 23100; p <= 24099; ++p)
        ports.insert(p);

    // The child starts with the usual soft limit of 1 024 descriptors and must raise it itself; it
    // inherits 200 open descriptors, so that its sockets get numbers above 1 024.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    if (saved.rlim_max < 2100)
        GTEST_SKIP() << "hard open-file limit " << saved.rlim_max << " is too low for 1 000 recorders";
    rlimit low = saved;
    // Only the soft limit goes down: a process may raise that again up to the hard limit without
    // privileges, which is what the child has to do.
    low.rlim_cur = 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> inherited;
    // Opened without O_CLOEXEC, so that they stay open across exec.
    for (int i = 0; i < 200; ++i)
        inherited.push_back(::open("/dev/null", O_RDONLY));
    app.start();
    // The child has its own copies and its own limit by now; the test process gives up both so
    // that later tests do not run with them.
    for (int fd : inherited)
        ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved);

    ASSERT_TRUE(waitFor([&] { return testsupport::udpPortsBound(app.pid(), ports); }, std::chrono::seconds(20)))
        << app.stderrText();
    // 1 001 sockets and the 200 inherited descriptors make at least 1 201, which a soft limit left
    // at 1 024 would not allow.
    EXPECT_GT(procEntries(app.pid(), "fd"), 1024);

    UdpSender sender;
    Packet start, first, last;
    *start << osc::BeginMessage("/START") << osc::EndMessage;
    *first << osc::BeginMessage("/first") << 1 << osc::EndMessage;
    *last << osc::BeginMessage("/last") << 2 << osc::EndMessage;
    sender.send(control, start.bytes());
    ASSERT_TRUE(waitFor([&] { return app.saidOnStderr("zentrel: recording to "); })) << app.stderrText();
    sender.send(23100, first.bytes());
    sender.send(24099, last.bytes());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(app.terminate(kThousandShutDown), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - began, kThousandShutDown);

    auto files = testsupport::listFiles(app.dataDir(), ".oscdump");
    ASSERT_EQ(files.size(), 1u);
    std::set<std::string> got;
    for (const auto& r : testsupport::dumpRecords(testsupport::readFile(app.dataDir() + "/" + files[0])))
        got.insert(testsupport::fields(r)[0] + testsupport::fields(r)[4]);
    EXPECT_EQ(got, (std::set<std::string>{"23100/first", "24099/last"}));
    std::string err = app.stderrText();
    EXPECT_NE(
        err.find("zentrel: port 23100: received 1, rejected 0, dropped 0, lost 0, outside 0\n"), std::string::npos)
        << err;
    EXPECT_NE(
        err.find("zentrel: port 24099: received 1, rejected 0, dropped 0, lost 0, outside 0\n"), std::string::npos)
        << err;
    // The total covers the data ports: the /START on the control port is not among the 2.
    EXPECT_NE(err.find("zentrel: total: received 2, rejected 0, dropped 0, lost 0, outside 0\n"), std::string::npos)
        << err;
}

// Both copies are given ports 9500 and 9600 but have folders of their own. The second finds the
// ports taken, stays running without a UDP socket and still ends with status 0.
TEST(EndToEnd, SecondCopyOnTheSamePortsSaysSoAndTakesNothingFromTheFirst)
{
    TempDir firstDir, secondDir;
    AppProcess first(firstDir), second(secondDir);
    for (auto* app : {&first, &second})
        testsupport::writeFile(app->dataDir() + "/configuration.xml", configuration(0, 9400, 0, 2));
    first.start();
    ASSERT_TRUE(waitFor([&] { return testsupport::udpPortsBound(first.pid(), {9500, 9600}); })) << first.stderrText();
    second.start();
    ASSERT_TRUE(waitFor([&] { return second.stderrText().find("listening on 0 ports") != std::string::npos; }))
        << second.stderrText();
    EXPECT_TRUE(testsupport::boundUdpPorts(second.pid()).empty());
    UdpSender sender;
    for (int port : {9500, 9600})
        sender.send(port, testsupport::addressOnly("/m"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(second.terminate(), 0);
    EXPECT_EQ(first.terminate(), 0);
    for (int port : {9500, 9600}) {
        std::string line
            = "zentrel: data port " + std::to_string(port) + ": in use by another program; not recording on it\n";
        EXPECT_NE(second.stderrText().find(line), std::string::npos) << second.stderrText();
        EXPECT_EQ(first.stderrText().find(line), std::string::npos) << first.stderrText();
        // The comma ends the number, so that "received 10" cannot match.
        EXPECT_NE(first.stderrText().find("zentrel: port " + std::to_string(port) + ": received 1,"), std::string::npos)
            << first.stderrText();
    }
}

// While stopped, the process reads nothing, so the kernel queues datagrams until the socket buffer
// is full and then counts drops. Afterwards each datagram sent must be found either as a record or
// as a drop.
TEST(EndToEnd, StoppedProcessOverflowsAndTheSummaryCountsEveryDrop)
{
    TempDir dir;
    AppProcess app(dir);
    const int control = 9790, port = 9900;
    testsupport::writeFile(app.dataDir() + "/configuration.xml", configuration(control, 9800, 0, 1));
    app.start();
    ASSERT_TRUE(waitFor([&] { return testsupport::udpPortsBound(app.pid(), {control, port}); })) << app.stderrText();
    UdpSender sender;
    Packet start, joint;
    *start << osc::BeginMessage("/START") << osc::EndMessage;
    *joint << osc::BeginMessage("/skeleton/joint") << 1 << 2 << 0.5f << 1.5f << 2.5f << osc::EndMessage;
    sender.send(control, start.bytes());
    ASSERT_TRUE(waitFor([&] { return app.saidOnStderr("zentrel: recording to "); })) << app.stderrText();

    ASSERT_EQ(::kill(app.pid(), SIGSTOP), 0);
    long sent = 0;
    // Drops are looked up after each thousand; the cap of 400 000 ends the loop on a machine where
    // the buffer does not overflow.
    while (sent < 400000 && testsupport::udpDrops(port) == 0)
        for (int i = 0; i < 1000; ++i, ++sent)
            sender.send(port, joint.bytes());
    for (int i = 0; i < 100; ++i, ++sent)
        sender.send(port, joint.bytes());
    ::kill(app.pid(), SIGCONT);
    ASSERT_GT(testsupport::udpDrops(port), 0u) << "the buffer never overflowed";
    // Lets the resumed process work through its full buffer before it is told to end.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(app.terminate(), 0);

    auto files = testsupport::listFiles(app.dataDir(), ".oscdump");
    ASSERT_EQ(files.size(), 1u);
    long recorded
        = static_cast<long>(testsupport::dumpRecords(testsupport::readFile(app.dataDir() + "/" + files[0])).size());
    // Whatever is not in the file must be reported as dropped: with 3 100 sent and 2 000 recorded,
    // the line has to say received 2000 and dropped 1100.
    std::string counts = "received " + std::to_string(recorded) + ", rejected 0, dropped "
        + std::to_string(sent - recorded) + ", lost 0, outside 0";
    std::string err = app.stderrText();
    EXPECT_NE(err.find("zentrel: port " + std::to_string(port) + ": " + counts + "\n"), std::string::npos)
        << "sent " << sent << "\n"
        << err;
    EXPECT_NE(err.find("zentrel: total: " + counts + "\n"), std::string::npos) << err;
}

}  // namespace
