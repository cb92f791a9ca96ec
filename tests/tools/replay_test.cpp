// zentrel-replay run as a program, sending to a local socket: values, merging,
// timing, loops, signals, the terminal progress line and the usage errors.
#include <gtest/gtest.h>

#include "DumpWriter.h"

#include "replay.h"
#include "test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>

#include <sstream>

using namespace zentrel;
using testsupport::make;

namespace {

// Set by the build; the tests run the program at this path as a child process.
const std::string kReplay = ZENTREL_REPLAY_PATH;

// An 'f' goes through strtof first, so the number is the float nearest to the text and not a
// double that a float could not hold.
dump::Value real(char tag, const char* text)
{
    return dump::Value{tag, 0, tag == 'f' ? double(std::strtof(text, nullptr)) : std::strtod(text, nullptr), text};
}

// GoogleTest creates a new fixture object for each test, so every test has its own directory and
// its own socket, and no datagram is carried over from one test to the next.
class ReplayTool : public ::testing::Test {
protected:
    // Records are written in the order given, without sorting by elapsed time. The result is used
    // as the path to pass to the program.
    std::string file(const std::string& name, const std::vector<dump::Record>& records)
    {
        std::string bytes;
        for (const auto& r : records)
            dump::appendRecord(bytes, r);
        return dir_.write(name, bytes);
    }
    // The offset that brings a recorded port to the sink: with the sink on 40000, recorded port
    // 30000 gives "10000", and a record on 30001 then goes to 40001, where the sink does not see
    // it. Both sides are cast to int because the offset is negative when the sink's port is the
    // lower one.
    std::string offsetTo(uint32_t recorded) const { return std::to_string(int(sink_.port()) - int(recorded)); }
    // Ends at atMost messages or at the first receive that brings nothing. Callers often ask for
    // more than they expect, so that a surplus message shows up; the price is one full timeout of
    // waiting.
    std::vector<std::string> receive(size_t atMost, int timeoutMs = 2000)
    {
        std::vector<std::string> got;
        std::string d;
        while (got.size() < atMost && sink_.receive(d, timeoutMs))
            got.push_back(testsupport::decodeOsc(d));
        return got;
    }
    testsupport::TempDir dir_;
    testsupport::UdpSocket sink_;
};

TEST_F(ReplayTool, SendsRecordedValuesAndCountsSkipped)
{
    // Of the nine records two can be sent. Six lack a value for S, b, t, r or m, and the one on
    // port 65000 leaves the port range once the offset is above 535, that is with the sink above
    // port 30535.
    const std::string f = file("a.oscdump",
        {make(30000, 0, "/joint", "ifs", {dump::intValue(7), real('f', "0.5"), dump::stringValue("head")}),
            make(30000, 1, "/sym", "S", {}), make(30000, 2, "/blob", "ib", {dump::intValue(1)}),
            make(30000, 3, "/tt", "t", {}), make(30000, 4, "/rgba", "r", {}), make(30000, 5, "/midi", "m", {}),
            make(30000, 6, "/blob2", "b", {}),
            make(30000, 7, "/mix", "hdcTFNI[]", {dump::int64Value(-3), real('d', "2.5"), dump::charValue(0)}),
            make(65000, 8, "/far", "", {})});
    auto r = testsupport::run({kReplay, "--asap", "--port-offset", offsetTo(30000), f}, dir_.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(receive(10, 500),
        (std::vector<std::string>{"/joint ,ifs i:7 f:0.5 s:head", "/mix ,hdcTFNI[] h:-3 d:2.5 c:0 T F N I [ ]"}));
    EXPECT_EQ(r.err,
        "zentrel-replay: sent 2 messages, skipped 7 (values not recorded: 1 symbol (S), "
        "2 blob (b), 1 timetag (t), 1 rgba (r), 1 midi (m); 1 with the port out of range)\n");
}

TEST_F(ReplayTool, MergesFilesByElapsedAndFilters)
{
    // The two files interleave in time: 0, 20, 40 here and 10, 30, 50 in the other, so sending one
    // file after the other would give a different order.
    const std::string a = file("a.oscdump",
        {make(30000, 0, "/a/0", "", {}), make(30001, 20, "/a/20", "", {}), make(30000, 40, "/a/40", "", {})});
    const std::string b = file("b.oscdump",
        {make(30000, 10, "/b/10", "", {}), make(30000, 30, "/b/30", "", {}), make(30001, 50, "/b/50", "", {})});
    auto all
        = testsupport::run({kReplay, "--asap", "--port-offset", offsetTo(30000), "--port", "30000", a, b}, dir_.path());
    EXPECT_EQ(all.status, 0) << all.err;
    EXPECT_EQ(receive(10, 500), (std::vector<std::string>{"/a/0 ,", "/b/10 ,", "/b/30 ,", "/a/40 ,"}));
    // The two left out are /a/20 and /b/50, both recorded on port 30001.
    EXPECT_NE(all.err.find("sent 4 messages, skipped 0, 2 not selected"), std::string::npos) << all.err;

    auto some = testsupport::run(
        {kReplay, "--asap", "--port-offset", offsetTo(30000), "--address", "/{a,b}/[1-3]*", a, b}, dir_.path());
    EXPECT_EQ(some.status, 0) << some.err;
    // The pattern also selects /a/20, but it was recorded on port 30001 and goes to the port after
    // the sink's, so it is not received here.
    EXPECT_EQ(receive(10, 500), (std::vector<std::string>{"/b/10 ,", "/b/30 ,"}));
}

// At recorded timing (sped up) the order is kept and every message arrives;
// the precision itself is measured by zentrel-replay-load, not here.
TEST_F(ReplayTool, TimedReplayWithSpeedAndTimingReport)
{
    std::vector<dump::Record> recs;
    // The records span 980 ms, which speed 10 shortens to 98 ms, one message every 2 ms.
    for (int i = 0; i < 50; ++i)
        recs.push_back(make(30000, i * 20, "/t", "i", {dump::intValue(i)}));
    const std::string f = file("t.oscdump", recs);
    auto r = testsupport::run(
        {kReplay, "--speed", "10", "--timing-report", "--port-offset", offsetTo(30000), f}, dir_.path());
    EXPECT_EQ(r.status, 0) << r.err;
    auto got = receive(60, 500);
    ASSERT_EQ(got.size(), 50u);
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(got[size_t(i)], "/t ,i i:" + std::to_string(i));
    // Only the count and the wording of the report are checked. The measured times depend on the
    // machine's load.
    const size_t at = r.err.find("zentrel-replay: timing: 50 messages, send error median ");
    ASSERT_NE(at, std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" ms, p99 ", at), std::string::npos) << r.err;
}

TEST_F(ReplayTool, LoopRunsUntilTerminated)
{
    const std::string f = file(
        "l.oscdump", {make(30000, 0, "/l", "i", {dump::intValue(1)}), make(30000, 1, "/l", "i", {dump::intValue(2)})});
    // Started as a child and not with run, because the loop has no end of its own: the test must
    // read while it plays and then stop it.
    testsupport::Child child({kReplay, "--loop", "--port-offset", offsetTo(30000), f}, dir_.path());
    // Six messages are three passes of two, so the fifth and sixth checked below belong to the
    // third pass.
    auto got = receive(6, 2000);
    child.signal(SIGTERM);
    EXPECT_EQ(child.wait(3000), 0);
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(got[4], "/l ,i i:1");
    EXPECT_EQ(got[5], "/l ,i i:2");
    const std::string err = child.err();
    const size_t in = err.find(" messages in ");
    ASSERT_NE(in, std::string::npos) << err;
    // 13 is the length of " messages in ", so atoi starts at the number of passes. More than 3 is
    // fine, as passes go on until the signal takes effect.
    EXPECT_GE(std::atoi(err.c_str() + in + 13), 3) << err;
    EXPECT_NE(err.find(" passes, skipped 0", in), std::string::npos) << err;
}

TEST_F(ReplayTool, DamagedFileStillSendsTheRestAndExitsWithOne)
{
    // Offsets count from 0. The first record takes 31 bytes, so the garbage starts at 31; with its
    // 9 bytes and another record of 31 the tail starts at 71. The garbage counts as record 2,
    // which makes the tail record 4.
    std::string bytes;
    dump::appendRecord(bytes, make(30000, 0, "/ok1", "", {}));
    bytes += "garbage\r\n";
    dump::appendRecord(bytes, make(30000, 1, "/ok2", "", {}));
    bytes += "30000";
    const std::string f = dir_.file("d.oscdump");
    testsupport::writeFile(f, bytes);
    // The second input does not exist. It adds its own error line, yet the intact records of the
    // first are still sent.
    auto r = testsupport::run({kReplay, "--asap", "--port-offset", offsetTo(30000), f, dir_.file("none")}, dir_.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(receive(5, 500), (std::vector<std::string>{"/ok1 ,", "/ok2 ,"}));
    EXPECT_NE(r.err.find("zentrel-replay: " + f + ": record 2 at byte 31: invalid port field\n"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(f + ": record 4 at byte 71: record cut short at end of file\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(dir_.file("none") + ": No such file or directory\n"), std::string::npos) << r.err;
}

// CPU time a process has used, in clock ticks.
long cpuTicks(pid_t pid)
{
    // Fields 14 and 15 of this file are the user and system time. Splitting at blanks finds them
    // as long as the program's name, field 2, contains no blank.
    std::istringstream stat(testsupport::readFile("/proc/" + std::to_string(pid) + "/stat"));
    std::string field;
    long ticks = 0;
    for (int i = 1; i <= 15 && stat >> field; ++i)
        if (i >= 14)
            ticks += std::atol(field.c_str());
    return ticks;
}

// Upper limit for the end of the process after a signal; a wait that runs past it returns -1.
const int kSignalEndsWithinMs = 1000;

// A signal ends the replay while it scans bytes that hold no line end and
// while a read waits on a FIFO that nobody writes to.
TEST_F(ReplayTool, SignalEndsAReadInProgress)
{
    const std::string fifo = dir_.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Opening for reading and writing does not block on a Linux FIFO. The descriptor also counts
    // as a writer, so the program's own open succeeds and its read waits instead of meeting end of
    // file.
    const int writer = open(fifo.c_str(), O_RDWR);  // held open, never written
    ASSERT_GE(writer, 0);
    for (const std::string& input : {std::string("/dev/zero"), fifo}) {
        for (int sig : {SIGTERM, SIGINT}) {
            testsupport::Child child({kReplay, "--asap", input}, dir_.path());
            // Gives the child time to get past its start-up, so that the signal meets the read and
            // not the loading of the program.
            usleep(300000);
            child.signal(sig);
            EXPECT_NE(child.wait(kSignalEndsWithinMs), -1) << input << " still running after signal " << sig;
        }
    }
    close(writer);
    // with no writer at all, the first SIGINT ends the wait to open the FIFO
    const std::string lonely = dir_.file("lonely");
    // Nothing opens this FIFO for writing, so the child stays in open itself, a different wait
    // from the read tested above.
    ASSERT_EQ(mkfifo(lonely.c_str(), 0600), 0);
    testsupport::Child child({kReplay, "--asap", lonely}, dir_.path());
    usleep(300000);
    child.signal(SIGINT);
    EXPECT_EQ(child.wait(kSignalEndsWithinMs), 0) << "still waiting on a FIFO nobody opened";
}

// A speed so low that the schedule of the second message overflowed 64 bits:
// the first is sent, then the tool waits asleep and a signal ends it.
TEST_F(ReplayTool, TinySpeedWaitsAsleep)
{
    // 1000 ms at speed 1e-14 is 10^23 ns, while a signed 64-bit number ends near 9.2 * 10^18. The
    // first message has elapsed time 0 and is due at once at whatever speed.
    const std::string f = file("s.oscdump", {make(30000, 0, "/a", "", {}), make(30000, 1000, "/b", "", {})});
    testsupport::Child child({kReplay, "--speed", "1e-14", "--port-offset", offsetTo(30000), f}, dir_.path());
    EXPECT_EQ(receive(1, 2000), std::vector<std::string>{"/a ,"});
    const long before = cpuTicks(child.pid());
    usleep(700000);
    // At the usual 100 ticks per second, a busy loop would use about 70 ticks in these 700 ms;
    // fewer than 10 means that the process sleeps.
    EXPECT_LT(cpuTicks(child.pid()) - before, 10) << "busy while waiting";
    child.signal(SIGINT);
    EXPECT_EQ(child.wait(1000), 0);
    // The signal cuts the wait short without sending the second message, which is not counted as
    // skipped either.
    EXPECT_EQ(child.err(), "zentrel-replay: sent 1 message, skipped 0\n");
    EXPECT_EQ(receive(1, 100), std::vector<std::string>{});
}

TEST_F(ReplayTool, StandardInputThroughAPipe)
{
    const std::string f
        = file("p.oscdump", {make(30000, 0, "/a", "i", {dump::intValue(1)}), make(30000, 5, "/b", "", {})});
    // A shell is needed for the pipe. Its status is that of the last command, the replay, which
    // reads standard input because of the final "-".
    auto r = testsupport::run(
        {"sh", "-c", "cat " + f + " | " + kReplay + " --asap --port-offset " + offsetTo(30000) + " -"}, dir_.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "zentrel-replay: sent 2 messages, skipped 0\n");
    EXPECT_EQ(receive(3, 500), (std::vector<std::string>{"/a ,i i:1", "/b ,"}));
}

// --from and --to count from the first record, not from the recorder's start (the elapsed
// field, 7 s at the first record here); --elapsed-from and --elapsed-to take the field itself.
TEST_F(ReplayTool, FromAndToSelectRecordedTime)
{
    std::vector<dump::Record> recs;
    // The argument is the distance from the first record, so the expected lists below can be read
    // directly against --from and --to.
    for (int ms : {0, 500, 999, 1000, 1500, 2000})
        recs.push_back(make(30000, 7000 + ms, "/t", "i", {dump::intValue(ms)}));
    const std::string f = file("ft.oscdump", recs);
    // The start is included and the end is not: --to 1 leaves out the record at 1000. Fractions of
    // a millisecond count, as 0.9995 to 1.0005 selects 1000 alone; cutting both to whole
    // milliseconds would select 999 instead. An empty selection still exits with 0.
    const struct {
        std::vector<std::string> args;
        std::vector<int> sent;
    } cases[] = {
        {{"--from", "1"}, {1000, 1500, 2000}},
        {{"--to", "1"}, {0, 500, 999}},
        {{"--from", "0.5", "--to", "1.5"}, {500, 999, 1000}},
        {{"--from", "0.9995", "--to", "1.0005"}, {1000}},
        {{"--from", "2"}, {2000}},
        {{"--from", "3"}, {}},
        {{"--elapsed-from", "8000"}, {1000, 1500, 2000}},
        {{"--elapsed-from", "7500", "--elapsed-to", "8000"}, {500, 999}},
        {{"--elapsed-to", "7000"}, {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {kReplay, "--asap", "--port-offset", offsetTo(30000)};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(f);
        auto r = testsupport::run(args, dir_.path());
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<std::string> want;
        for (int ms : c.sent)
            want.push_back("/t ,i i:" + std::to_string(ms));
        EXPECT_EQ(receive(7, 300), want) << c.args[0] << " " << c.args[1];
        // What was not sent must be reported as not selected: --from 1 sends three of the six, so
        // the text is ", 3 not selected".
        EXPECT_NE(r.err.find(", " + std::to_string(6 - c.sent.size()) + " not selected"), std::string::npos) << r.err;
    }
    // at recorded timing the first message selected goes at once
    auto timed = testsupport::run({kReplay, "--from", "1.5", "--port-offset", offsetTo(30000), f}, dir_.path());
    EXPECT_EQ(timed.status, 0) << timed.err;
    EXPECT_EQ(receive(3, 1000), (std::vector<std::string>{"/t ,i i:1500", "/t ,i i:2000"}));
}

TEST_F(ReplayTool, LoopGapPausesBetweenPasses)
{
    // With a single record a pass has no length of its own, so the time between two arrivals is
    // the gap alone.
    const std::string f = file("g.oscdump", {make(30000, 0, "/g", "", {})});
    for (const char* mode : {"--asap", "--speed=1"}) {
        testsupport::Child child(
            {kReplay, mode, "--loop", "--loop-gap", "300", "--port-offset", offsetTo(30000), f}, dir_.path());
        std::vector<int64_t> at;
        std::string d;
        // The arrival time is taken after each receive, before the next one replaces it. Using it
        // keeps delays of the test itself out of the measured gaps.
        while (at.size() < 3 && sink_.receive(d, 2000))
            at.push_back(sink_.arrivalMs());
        child.signal(SIGTERM);
        EXPECT_EQ(child.wait(2000), 0);
        ASSERT_EQ(at.size(), 3u) << mode;
        ASSERT_GE(at[0], 0) << "no arrival time";
        // 10 ms of slack below the 300 asked for. There is no upper limit, so a slow machine does
        // not fail the test.
        EXPECT_GE(at[1] - at[0], 290) << mode;
        EXPECT_GE(at[2] - at[1], 290) << mode;
    }
}

// Everything a program writes to a terminal, until it exits (or 10 s pass).
std::string runOnTerminal(const std::vector<std::string>& argv)
{
    int master = -1;
    // forkpty gives the child a terminal as its standard input, output and error, so the text read
    // from master holds both output streams in the order written.
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0)
        testsupport::execOrExit(argv);
    std::string out;
    char buf[4096];
    for (int64_t end = testsupport::nowMs() + 10000; testsupport::nowMs() < end;) {
        // The short poll lets the loop look at its deadline about every 100 ms, even when the
        // child writes nothing.
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0)
            break;  // EIO once the child has gone
        out.append(buf, size_t(n));
    }
    // Ends a child that is still running at the deadline. One that has exited keeps its pid until
    // waitpid collects it, so the signal cannot reach another process.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(master);
    return out;
}

TEST_F(ReplayTool, ProgressLineOnATerminal)
{
    std::vector<dump::Record> recs;
    // The last record is at 29 * 100 = 2900 ms. That is the 2.9 s in the progress line, which
    // shows recorded time, although speed 2 plays it in 1.45 s.
    for (int i = 0; i < 30; ++i)
        recs.push_back(make(30000, i * 100, "/p", "", {}));
    const std::string f = file("p.oscdump", recs);
    const std::string out = runOnTerminal({kReplay, "--speed", "2", "--port-offset", offsetTo(30000), f});
    // A carriage return and the sequence that erases to the end of the line, by which a new
    // progress text replaces the old one. The searches that follow start at the previous hit, so
    // the parts must come in this order.
    const size_t line = out.find("\r\033[Kzentrel-replay: ");
    ASSERT_NE(line, std::string::npos) << out;
    const size_t sent = out.find(" sent, at ", line);
    ASSERT_NE(sent, std::string::npos) << out;
    EXPECT_NE(out.find(" s of 2.9 s", sent), std::string::npos) << out;
    EXPECT_NE(out.find("zentrel-replay: sent 30 messages, skipped 0"), std::string::npos) << out;
    EXPECT_EQ(receive(31, 500).size(), 30u);
}

TEST(ReplayUsage, ErrorsExitWithTwo)
{
    testsupport::TempDir dir;
    const std::string f = dir.file("x.oscdump");
    // An empty file that exists, so that no row fails because its input is missing.
    testsupport::writeFile(f, "");
    // The text is a part of the message, not all of it. Some rows test which check applies:
    // --version does not hide a wrong option after it, and -5 is read as the offset's value while
    // the lone "-" is standard input.
    const struct {
        std::vector<std::string> args;
        const char* error;
    } cases[] = {
        {{}, "no dump file given"},
        {{"--speed", "0", f}, "invalid speed '0'"},
        {{"--speed", "-2", f}, "invalid speed '-2'"},
        {{"--speed", "fast", f}, "invalid speed 'fast'"},
        {{"--speed", "inf", f}, "invalid speed 'inf'"},
        {{"--speed", "2", "--asap", f}, "exclude each other"},
        {{"--port-offset", "1.5", f}, "invalid port offset '1.5'"},
        {{"--port-offset", "70000", f}, "invalid port offset '70000'"},
        {{"--host", "no.such.host.invalid", f}, "invalid host 'no.such.host.invalid'"},
        {{"--address", "/{a", f}, "invalid address pattern"},
        {{"--frobnicate", f}, "unknown option '--frobnicate'"},
        {{"--loop", "--port-offset", "-5", "-"}, "--loop cannot read standard input again"},
        {{"--version", "--asap=1", f}, "option '--asap' takes no value"},
        {{"--dry-run", "--loop", f}, "--dry-run and --loop exclude each other"},
        {{"--dry-run", "--timing-report", f}, "--dry-run and --timing-report exclude each other"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), kReplay);
        auto r = testsupport::run(args, dir.path());
        EXPECT_EQ(r.status, 2) << c.error;
        EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
        EXPECT_EQ(r.err.rfind("zentrel-replay: ", 0), 0u) << r.err;
        const std::string end = "; see 'zentrel-replay --help'\n";
        // The size is compared first because the subtraction would wrap around for a message
        // shorter than the ending.
        EXPECT_TRUE(r.err.size() > end.size() && r.err.compare(r.err.size() - end.size(), end.size(), end) == 0)
            << r.err;
    }
}

}  // namespace
