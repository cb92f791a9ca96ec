// The real executable with command lines: those that end at once must bind
// nothing and create nothing; runs on ports of their own say their mode, each
// recording's start and its close with what the file holds.

#include "commandline_e2e_support.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <csignal>
#include <cstdlib>
#include <thread>

using namespace std::string_literals;
using testsupport::AppProcess;
using testsupport::configuration;
using testsupport::Packet;
using testsupport::TempDir;
using testsupport::UdpSender;
using testsupport::waitFor;
using namespace testsupport;

namespace {

// Runs the built program in a temporary folder and compares its exit status, output and files with
// what is expected. Command lines that end at once form a table of rows, each run under strace so
// that the trace can show that no socket was opened. The longer runs start the program in the
// background, wait for its ports and its standard error lines, send datagrams and then terminate
// it. Those lines also serve as the signal that a step is complete, so their number and order
// matter to the waits.
struct EndsAtOnce {
    std::vector<std::string> args;
    int status;
    // Standard output starts with this; standard error is exactly this.
    std::string outStart;
    std::string err;
};

// GoogleTest finds this overload by argument type and prints a failing row as the command line a
// person would type.
void PrintTo(const EndsAtOnce& c, std::ostream* os)
{
    *os << "zentrel";
    for (const auto& arg : c.args)
        *os << " " << arg;
}

class EndsAtOnceTest : public ::testing::TestWithParam<EndsAtOnce> { };

// The row's arguments go to a fresh copy of the program, so rows cannot influence each other
// through leftover files.
TEST_P(EndsAtOnceTest, ExitStatusOutputAndNothingBoundOrCreated)
{
    const EndsAtOnce& c = GetParam();
    TempDir dir;
    AppProcess copy(dir);  // puts the binary and an empty data/ into dir
    // Written before the snapshot so that it does not count as created. The row with --data
    // data/configuration.xml also needs it: the path has to exist and be a file for the "not a
    // folder" message.
    testsupport::writeFile(dir.file("data/configuration.xml"), configuration(-1, 11000, 0, 1));
    const auto before = tree(dir.path());

    Finished run = runToEnd(dir, c.args);
    // Without this check a run that strace never started would leave an empty trace, and the
    // searches for socket and bind below would pass without proving anything.
    ASSERT_NE(run.trace.find("+++ exited with"), std::string::npos)
        << "strace could not run the program (scripts/install-deps.sh --test installs it): " << run.err;
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(run.out.substr(0, c.outStart.size()), c.outStart);
    // An empty prefix matches any output, so rows expecting none need this exact comparison.
    if (c.outStart.empty()) {
        EXPECT_EQ(run.out, "");
    }
    // strace writes its own last line into the trace, not onto standard error.
    EXPECT_EQ(run.err, c.err);
    // Stricter than looking for bind alone: even a socket that is opened and never bound fails the
    // row.
    EXPECT_EQ(run.trace.find("socket("), std::string::npos) << run.trace;
    EXPECT_EQ(run.trace.find("bind("), std::string::npos) << run.trace;
    auto after = tree(dir.path());
    // runToEnd puts these three files into the same folder; they come from the test, not from the
    // program.
    after.erase("stdout.txt");
    after.erase("stderr.txt");
    after.erase("trace.txt");
    EXPECT_EQ(after, before) << "no file created";
}

const std::string seeHelp = "; see 'zentrel --help'\n";

// Help and version end with 0, a refused command line with 2. Rows that pair --help with a faulty
// option show that the fault wins, wherever --help stands. Limits are tested just past the edge:
// 1-1001 is 1001 ports, one more than permitted. The position in the pattern message counts from
// 1, as the brace in /joint/{head is the eighth character.
INSTANTIATE_TEST_SUITE_P(CommandLine, EndsAtOnceTest,
    ::testing::Values(EndsAtOnce{{"--help"}, 0, "NAME\n    zentrel - ", ""},
        EndsAtOnce{{"-h"}, 0, "NAME\n    zentrel - ", ""},
        EndsAtOnce{{"--version"}, 0, "zentrel " ZENTREL_VERSION "\n", ""},
        EndsAtOnce{{"-V"}, 0, "zentrel " ZENTREL_VERSION "\n", ""},
        EndsAtOnce{{"--bogus"}, 2, "", "zentrel: unknown option '--bogus'" + seeHelp},
        EndsAtOnce{{"extra"}, 2, "", "zentrel: unexpected argument 'extra'" + seeHelp},
        EndsAtOnce{{"--data"}, 2, "", "zentrel: option '--data' needs a value" + seeHelp},
        EndsAtOnce{{"--data", "elsewhere", "extra"}, 2, "", "zentrel: unexpected argument 'extra'" + seeHelp},
        EndsAtOnce{{"--help", "--bogus"}, 2, "", "zentrel: unknown option '--bogus'" + seeHelp},
        EndsAtOnce{{"--buffer-limit", "12Q"}, 2, "", "zentrel: option '--buffer-limit': '12Q' is not a size" + seeHelp},
        EndsAtOnce{
            {"--buffer-limit=0", "--help"}, 2, "", "zentrel: option '--buffer-limit': '0' is not a size" + seeHelp},
        EndsAtOnce{{"--rotate-size", "5MiB"}, 2, "", "zentrel: option '--rotate-size': '5MiB' is not a size" + seeHelp},
        EndsAtOnce{{"--rotate-time", "1w", "--rotate-size", "1M"}, 2, "",
            "zentrel: option '--rotate-time': '1w' is not a duration" + seeHelp},
        EndsAtOnce{{"--filter", "/joint/{head", "--help"}, 2, "",
            "zentrel: option '--filter': '/joint/{head' is not an address pattern: unterminated '{' at position 8"
                + seeHelp},
        EndsAtOnce{
            {"--forward", "localhost"}, 2, "", "zentrel: option '--forward': 'localhost' is not HOST:PORT" + seeHelp},
        EndsAtOnce{{"--forward", "[localhost]:9000"}, 2, "",
            "zentrel: option '--forward': '[localhost]:9000': the address in brackets is not an IPv6 address"
                + seeHelp},
        EndsAtOnce{{"--data", "data/configuration.xml"}, 2, "",
            "zentrel: option '--data': 'data/configuration.xml' is not a folder" + seeHelp},
        // A wrong port list, address or control port ends it before the first socket.
        EndsAtOnce{
            {"-p", "15001,70000"}, 2, "", "zentrel: option '--ports': port '70000' is outside 1-65535" + seeHelp},
        EndsAtOnce{{"--ports", "15009-15001"}, 2, "",
            "zentrel: option '--ports': range '15009-15001' runs backwards" + seeHelp},
        EndsAtOnce{{"--ports=1-1001"}, 2, "", "zentrel: option '--ports': more than 1000 ports" + seeHelp},
        EndsAtOnce{
            {"-p", "15001,,15002"}, 2, "", "zentrel: option '--ports': '15001,,15002' has an empty item" + seeHelp},
        EndsAtOnce{{"-p", "15001x"}, 2, "",
            "zentrel: option '--ports': '15001x' is neither a port nor a range of ports" + seeHelp},
        EndsAtOnce{{"-p"}, 2, "", "zentrel: option '-p' needs a value" + seeHelp},
        EndsAtOnce{{"-p", "15001", "--bind", "127.1"}, 2, "",
            "zentrel: option '--bind': '127.1' is not an IPv4 address" + seeHelp},
        EndsAtOnce{{"--control", "65536", "-p", "15001"}, 2, "",
            "zentrel: option '--control': '65536' is not a port in 1-65535" + seeHelp}));

TEST(CommandLine, HelpOrVersionThatCannotBeWrittenIsAFailure)
{
    TempDir dir;
    AppProcess copy(dir);
    // The leading space separates the option from the program's path when the shell command is put
    // together.
    for (const char* option : {" --help", " --version"}) {
        // Writing to /dev/full fails with "no space left", which stands in for a full disk. The
        // result of system is a wait status, so it has to be unpacked before the exit code can be
        // compared.
        int status = std::system((dir.file("zentrel") + option + " > /dev/full").c_str());
        ASSERT_TRUE(WIFEXITED(status)) << option;
        EXPECT_EQ(WEXITSTATUS(status), 1) << option;
    }
}

TEST(CommandLineRun, DataFolderHoldsTheConfigurationAndTheRecordings)
{
    TempDir dir;
    AppProcess app(dir);
    const int control = 11190;
    std::filesystem::create_directories(dir.file("rec"));
    // Two groups with one port each, 100 apart: the base 11000 gives 11100 and 11200, the ports
    // awaited below.
    testsupport::writeFile(dir.file("rec/configuration.xml"), configuration(control, 11000, 0, 2));
    app.start({"--data", "rec"});
    ASSERT_TRUE(waitFor([&] {
        return testsupport::boundUdpPorts(app.pid()) == std::set<int>{control, 11100, 11200};
    })) << app.stderrText();
    ASSERT_TRUE(waitFor([&] { return zentrelLines(app.stderrText()).size() == 1; })) << app.stderrText();
    EXPECT_EQ(zentrelLines(app.stderrText())[0],
        "control port 11190: waiting for /START, listening on 2 ports; data folder rec/");

    UdpSender sender;
    sender.send(control, intMessage("/START", 0));
    // The data must not go out before this line appears, since a message arriving before the
    // recording has begun would not be in the file.
    ASSERT_TRUE(waitFor([&] { return zentrelLines(app.stderrText()).size() == 2; })) << app.stderrText();
    // Goes to 11100, 11200 and 11100 again, so the single file has to collect records from both
    // ports.
    for (int i = 0; i < 3; ++i)
        sender.send(11100 + 100 * (i % 2), intMessage("/first", i));
    // Data and /STOP arrive on different sockets, and nothing orders one against the other; the
    // pause lets the data be taken in first.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    sender.send(control, intMessage("/STOP", 0));
    ASSERT_TRUE(waitFor([&] { return zentrelLines(app.stderrText()).size() == 3; })) << app.stderrText();

    sender.send(control, intMessage("/START", 0));
    ASSERT_TRUE(waitFor([&] { return zentrelLines(app.stderrText()).size() == 4; })) << app.stderrText();
    sender.send(11200, intMessage("/second", 9));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // No /STOP is sent for the second take, so its closed line can only come from the exit.
    EXPECT_EQ(app.terminate(), 0);

    auto files = testsupport::listFiles(dir.file("rec"), ".oscdump");
    ASSERT_EQ(files.size(), 2u);
    EXPECT_TRUE(testsupport::listFiles(app.dataDir(), ".oscdump").empty()) << "nothing beside the executable";
    auto lines = zentrelLines(app.stderrText());
    ASSERT_EQ(lines.size(), 5u) << app.stderrText();
    // The comparison relies on listFiles returning the earlier recording first.
    EXPECT_EQ(lines[1], "recording to rec/" + files[0]);
    EXPECT_EQ(lines[2], closedLine("rec/" + files[0], dir.file("rec/" + files[0]), 3));
    EXPECT_EQ(lines[3], "recording to rec/" + files[1]);
    EXPECT_EQ(lines[4], closedLine("rec/" + files[1], dir.file("rec/" + files[1]), 1)) << "the exit closes it";
    // 3 + 1 data messages; the /START and /STOP messages on the control port are not counted.
    EXPECT_EQ(
        zentrelLines(app.stderrText(), true).back(), "total: received 4, rejected 0, dropped 0, lost 0, outside 0")
        << "the summary comes after the last closed line";
}

TEST(CommandLineRun, ListeningModeSaysSoAndNothingMore)
{
    TempDir dir;
    AppProcess app(dir);
    testsupport::writeFile(app.dataDir() + "/configuration.xml", configuration(0, 11200, 1, 1));
    app.start();
    ASSERT_TRUE(waitFor([&] {
        return testsupport::boundUdpPorts(app.pid()) == std::set<int>{11300, 11301};
    })) << app.stderrText();
    ASSERT_TRUE(waitFor([&] { return !zentrelLines(app.stderrText()).empty(); })) << app.stderrText();
    UdpSender sender;
    sender.send(11300, intMessage("/ignored", 1));
    EXPECT_EQ(app.terminate(), 0);
    // The whole output is compared. The datagram counts as received and also as outside, as no
    // take was open, and port 11301, which got nothing, has no line of its own.
    EXPECT_EQ(zentrelLines(app.stderrText(), true),
        (std::vector<std::string>{"control 0: listening on 2 ports, not recording; data folder data/",
            "port 11300: received 1, rejected 0, dropped 0, lost 0, outside 1",
            "total: received 1, rejected 0, dropped 0, lost 0, outside 1"}));
    EXPECT_TRUE(testsupport::listFiles(app.dataDir(), ".oscdump").empty());
}

TEST(CommandLineRun, ControlPortThatCannotBeBoundIsNotCalledWaiting)
{
    TempDir dir;
    AppProcess app(dir);
    UdpSender holder;  // bound without address reuse: the recorder's control bind fails
    // Its data port 11400 is its own: a second recorder on a port takes datagrams meant for the first.
    const int control = holder.localPort();
    // The control port is the one holder already occupies. The data port can still be bound, so
    // the program goes on running, but with no way to be told to start.
    testsupport::writeFile(app.dataDir() + "/configuration.xml", configuration(control, 11300, 0, 1));
    app.start();
    ASSERT_TRUE(waitFor([&] { return !zentrelLines(app.stderrText()).empty(); })) << app.stderrText();
    EXPECT_EQ(app.terminate(), 0);
    auto lines = zentrelLines(app.stderrText());
    ASSERT_FALSE(lines.empty());
    // Only the last line is compared, as other messages may come before the mode line.
    EXPECT_EQ(lines.back(),
        "control port " + std::to_string(control)
            + " unavailable: listening on 1 port, not recording; data folder data/");
}

}  // namespace
