// Ports and descriptors, observed from outside the executable: a bound port is the
// recorder's alone, a port another program holds is named and left to it, a control
// port among the data ports and a grid the open-file limit cannot hold end the start-up
// before anything is bound, and a port the grid lists twice is bound once.
// Ports: 27401-27470 and 27470-27670 (grids), 28050 and 28100-29099 (a thousand ports).

#include "commandline_e2e_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <thread>

using namespace std::chrono_literals;
using testsupport::AppProcess;
using testsupport::configuration;
using testsupport::TempDir;
using testsupport::tree;
using testsupport::UdpSender;
using testsupport::waitFor;

namespace {

std::string numbered(const std::string& address, int value)
{
    testsupport::Packet p;
    *p << osc::BeginMessage(address.c_str()) << value << osc::EndMessage;
    return p.bytes();
}

// Records of the only dump file, by port.
std::map<int, int> recordsPerPort(const AppProcess& app)
{
    std::map<int, int> counts;
    auto files = testsupport::listFiles(app.dataDir(), ".oscdump");
    EXPECT_EQ(files.size(), 1u);
    if (files.empty())
        return counts;
    for (const auto& record : testsupport::dumpRecords(testsupport::readFile(app.dataDir() + "/" + files.front())))
        ++counts[std::stoi(testsupport::fields(record).at(0))];
    return counts;
}

// The "zentrel: " lines without their prefix, less the summary and the note on small receive
// buffers (which depends on the machine's net.core.rmem_max).
std::vector<std::string> zentrelLines(const std::string& err, bool withSummary = false)
{
    auto lines = testsupport::zentrelLines(err, withSummary);
    lines.erase(std::remove_if(lines.begin(), lines.end(),
                    [](const std::string& line) { return line.rfind("receive buffers are ", 0) == 0; }),
        lines.end());
    return lines;
}

bool saysMode(const AppProcess& app)
{
    return app.stderrText().find("; data folder ") != std::string::npos;
}

// Starts app with the configuration and waits for its mode line (at most modeWait) and the ports it must hold.
void startAndWait(AppProcess& app, const std::string& settings, const std::set<int>& bound,
    const std::vector<std::string>& args = {}, std::chrono::seconds modeWait = 10s)
{
    testsupport::writeFile(app.dataDir() + "/configuration.xml", settings);
    app.start(args);
    ASSERT_TRUE(waitFor([&] { return saysMode(app); }, modeWait)) << app.stderrText();
    // Polled: /proc/net/udp may miss a row while other processes bind and close sockets.
    ASSERT_TRUE(waitFor([&] { return testsupport::udpPortsBound(app.pid(), bound); }, 2s)) << app.stderrText();
}

// /START on control, then waits for the dump file.
void startRecording(const AppProcess& app, int control)
{
    UdpSender().send(control, testsupport::addressOnly("/START"));
    ASSERT_TRUE(waitFor([&] { return testsupport::listFiles(app.dataDir(), ".oscdump").size() == 1; }))
        << app.stderrText();
}

struct Binding {
    const char* name;
    std::uint32_t address;  // host order
    bool reuseAddress, reusePort;
};

const Binding bindings[] = {
    {"any", INADDR_ANY, false, false},
    {"any_reuseaddr", INADDR_ANY, true, false},
    {"loopback_reuseaddr", INADDR_LOOPBACK, true, false},
    {"any_reuseport", INADDR_ANY, false, true},
    {"loopback_reuseaddr_reuseport", INADDR_LOOPBACK, true, true},
};

// A socket bound to port as b says; fd -1 and bindErrno set when the bind fails.
struct Bound {
    Bound(const Binding& b, int port) : fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0))
    {
        int on = 1;
        if (b.reuseAddress)
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (b.reusePort)
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(b.address);
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            bindErrno = errno;
            ::close(fd);
            fd = -1;
        }
    }
    ~Bound()
    {
        if (fd >= 0)
            ::close(fd);
    }
    Bound(const Bound&) = delete;
    Bound& operator=(const Bound&) = delete;

    // One datagram within timeoutMs.
    bool receives(int timeoutMs) const
    {
        timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char byte[64];
        return ::recv(fd, byte, sizeof byte, 0) > 0;
    }

    int fd;
    int bindErrno = 0;
};

// ---- a port the recorder holds is its own ----

TEST(FaultPorts, NoLaterSocketCanBindARecordedPortAndTheRecorderGetsEveryDatagram)
{
    TempDir dir;
    AppProcess app(dir);
    const int control = 27401, data = 27410;
    ASSERT_NO_FATAL_FAILURE(
        startAndWait(app, configuration(control, data - 100, 3, 1), {control, data, data + 1, data + 2, data + 3}));
    for (int port : {control, data}) {
        for (const Binding& b : bindings) {
            Bound intruder(b, port);
            EXPECT_EQ(intruder.fd, -1) << b.name << " took port " << port;
            EXPECT_EQ(intruder.bindErrno, EADDRINUSE) << b.name << " on " << port;
        }
    }
    ASSERT_NO_FATAL_FAILURE(startRecording(app, control));
    // The frame that handles /START says so once every file exists and the recorders push.
    ASSERT_TRUE(waitFor([&] { return app.saidOnStderr("zentrel: recording to "); })) << app.stderrText();
    UdpSender sender;
    constexpr int sent = 300;
    for (int i = 0; i < sent; ++i) {
        sender.send(data, numbered("/n", i));
        if (i % 50 == 0)
            std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(waitFor([&] { return recordsPerPort(app)[data] == sent; }, 5s));
    EXPECT_EQ(app.terminate(), 0);
    EXPECT_EQ(recordsPerPort(app), (std::map<int, int>{{data, sent}}));
    EXPECT_EQ(app.stderrText().find("in use"), std::string::npos) << app.stderrText();
}

// ---- a port held before start-up stays with its holder ----

// Another program's sockets on every local address; case i uses ports 27420 + 10 * i to + 5.
const Binding holders[] = {bindings[0], bindings[1], bindings[3]};

class HeldBeforeStartUp : public ::testing::TestWithParam<int> { };

TEST_P(HeldBeforeStartUp, ItGetsItsLineItsHolderKeepsItsDatagramsAndTheOthersRecord)
{
    const Binding& b = holders[GetParam()];
    const int first = 27420 + 10 * GetParam(), held = first + 1, control = first + 5;
    Bound holder(b, held);
    ASSERT_GE(holder.fd, 0) << std::strerror(holder.bindErrno);
    TempDir dir;
    AppProcess app(dir);
    ASSERT_NO_FATAL_FAILURE(startAndWait(app, configuration(control, first - 100, 2, 1), {control, first, first + 2}));
    EXPECT_FALSE(testsupport::boundUdpPorts(app.pid()).count(held));
    ASSERT_NO_FATAL_FAILURE(startRecording(app, control));
    ASSERT_TRUE(waitFor([&] { return app.saidOnStderr("zentrel: recording to "); })) << app.stderrText();
    UdpSender sender;
    for (int port : {first, held, first + 2})
        sender.send(port, numbered("/m", port));
    EXPECT_TRUE(holder.receives(2000)) << "the holder's datagram went elsewhere";
    EXPECT_TRUE(waitFor([&] { return recordsPerPort(app).size() == 2; }, 5s));
    EXPECT_EQ(app.terminate(), 0);
    EXPECT_EQ(recordsPerPort(app), (std::map<int, int>{{first, 1}, {first + 2, 1}}));
    const auto lines = zentrelLines(app.stderrText());
    const std::string line = "data port " + std::to_string(held) + ": in use by another program; not recording on it";
    EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1) << app.stderrText();
    EXPECT_NE(app.stderrText().find("waiting for /START, listening on 2 ports;"), std::string::npos)
        << app.stderrText();
}

INSTANTIATE_TEST_SUITE_P(FaultPorts, HeldBeforeStartUp, ::testing::Values(0, 1, 2),
    [](const auto& info) { return std::string(holders[info.param].name); });

TEST(FaultPorts, ControlPortHeldByAnotherProgramRunsWithoutRemoteControlAndSaysWhy)
{
    const int control = 27465, data = 27460;
    testsupport::UdpSocket holder(control);
    ASSERT_TRUE(holder.bound());
    TempDir dir;
    AppProcess app(dir);
    ASSERT_NO_FATAL_FAILURE(startAndWait(app, configuration(control, data - 100, 0, 1), {data}));
    UdpSender().send(control, testsupport::addressOnly("/START"));
    std::string got;
    EXPECT_TRUE(holder.receive(got, 2000));
    EXPECT_EQ(app.terminate(), 0);
    EXPECT_EQ(zentrelLines(app.stderrText()),
        (std::vector<std::string>{"control port 27465: in use by another program; running without remote control",
            "control port 27465 unavailable: listening on 1 port, not recording; data folder data/"}));
    EXPECT_TRUE(testsupport::listFiles(app.dataDir(), ".oscdump").empty());
}

// ---- a port the grid lists twice ----

TEST(FaultPorts, PortListedTwiceInTheGridIsBoundOnceWithOneLineAndRecordedOnce)
{
    // Streamers 27470-27570 and 27570-27670 share 27570.
    const int control = 27468, twice = 27570;
    TempDir dir;
    AppProcess app(dir);
    ASSERT_NO_FATAL_FAILURE(startAndWait(app, configuration(control, 27370, 100, 2), {control, 27470, twice, 27670}));
    ASSERT_NO_FATAL_FAILURE(startRecording(app, control));
    ASSERT_TRUE(waitFor([&] { return app.saidOnStderr("zentrel: recording to "); })) << app.stderrText();
    UdpSender sender;
    sender.send(twice, numbered("/twice", 1));
    sender.send(27670, numbered("/last", 2));
    EXPECT_TRUE(waitFor([&] { return recordsPerPort(app).size() == 2; }, 5s));
    EXPECT_EQ(app.terminate(), 0);
    EXPECT_EQ(recordsPerPort(app), (std::map<int, int>{{twice, 1}, {27670, 1}}));
    const auto lines = zentrelLines(app.stderrText());
    ASSERT_GE(lines.size(), 2u) << app.stderrText();
    EXPECT_EQ(lines[0], "data port 27570: listed more than once in the grid; recorded once");
    EXPECT_EQ(lines[1], "control port 27468: waiting for /START, listening on 201 ports; data folder data/");
    EXPECT_EQ(app.stderrText().find("in use"), std::string::npos) << app.stderrText();
}

// ---- start-ups refused before anything is bound ----

struct Traced {
    int status = -1;
    std::string out, err, trace;
};

// Runs the copy in dir under strace (socket and bind calls) to its end, bounded, with
// soft and hard limit on open files openFiles (0: inherited).
Traced runTraced(const TempDir& dir, unsigned long openFiles)
{
    const std::string trace = dir.file("trace.txt"), out = dir.file("stdout.txt"), err = dir.file("stderr.txt");
    // LeakSanitizer cannot run under ptrace; sanitizer builds keep the rest of their checks.
    std::vector<std::string> command{"strace", "-f", "-q", "-e", "trace=socket,bind", "-o", trace, "-E",
        "ASAN_OPTIONS=detect_leaks=0", dir.file("zentrel")};
    std::vector<char*> argv;
    for (auto& part : command)
        argv.push_back(part.data());
    argv.push_back(nullptr);
    pid_t child = ::fork();
    if (child == 0) {
        ::dup2(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
        ::dup2(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        const rlimit limit{openFiles, openFiles};
        if (::chdir(dir.path().c_str()) != 0 || (openFiles && ::setrlimit(RLIMIT_NOFILE, &limit) != 0))
            ::_exit(126);
        ::execvp("strace", argv.data());
        ::_exit(127);
    }
    Traced result;
    int status = 0;
    if (!waitFor([&] { return ::waitpid(child, &status, WNOHANG) == child; }, 20s)) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        return result;
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = testsupport::readFile(out);
    result.err = testsupport::readFile(err);
    result.trace = testsupport::readFile(trace);
    return result;
}

struct Refusal {
    const char* name;
    std::string settings;  // configuration.xml, or none
    unsigned long openFiles;
    std::string line;  // a regular expression for the one "zentrel: " line
};

class RefusedStartUp : public ::testing::TestWithParam<Refusal> { };

TEST_P(RefusedStartUp, OneLineExitOneAndNothingBoundOrCreated)
{
    const Refusal& c = GetParam();
    TempDir dir;
    AppProcess copy(dir);  // puts the binary and an empty data/ into dir
    if (!c.settings.empty())
        testsupport::writeFile(dir.file("data/configuration.xml"), c.settings);
    const auto before = tree(dir.path());

    Traced run = runTraced(dir, c.openFiles);
    ASSERT_NE(run.trace.find("+++ exited with"), std::string::npos)
        << "strace could not run the program (scripts/install-deps.sh --test installs it): " << run.err;
    EXPECT_EQ(run.status, 1) << run.err;
    const auto lines = zentrelLines(run.err, true);
    ASSERT_EQ(lines.size(), 1u) << run.err;
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(c.line))) << lines[0];
    EXPECT_EQ(run.out, "") << "no recorder constructed";
    EXPECT_EQ(run.trace.find("socket(AF_INET"), std::string::npos) << run.trace;
    EXPECT_EQ(run.trace.find("bind("), std::string::npos) << run.trace;
    auto after = tree(dir.path());
    for (const char* ours : {"stdout.txt", "stderr.txt", "trace.txt"})
        after.erase(ours);
    EXPECT_EQ(after, before) << "no file created";
}

INSTANTIATE_TEST_SUITE_P(FaultPorts, RefusedStartUp,
    ::testing::Values(Refusal{"control_port_is_a_data_port", configuration(27451, 27350, 1, 1), 0,
                          "control port 27451: also a data port; choose another"},
        Refusal{"thousand_ports_over_the_limit", configuration(28050, 28000, 99, 10), 1000,
            "1000 ports need 10[2-9][0-9] open files, the limit is 1000; raise it with ulimit -n"},
        Refusal{"default_grid_over_the_limit_records_nothing", "", 40,
            "28 ports need [4-9][0-9] open files, the limit is 40; raise it with ulimit -n"}),
    [](const auto& info) { return std::string(info.param.name); });

// The open files the refusal line says the thousand-port grid needs under limit; 0 without it.
unsigned long neededOpenFiles(const AppProcess& app, unsigned long limit)
{
    static const std::regex line("zentrel: 1000 ports need ([0-9]+) open files, the limit is ([0-9]+); "
                                 "raise it with ulimit -n\n");
    std::smatch m;
    const std::string err = app.stderrText();
    if (!std::regex_search(err, m, line) || std::stoul(m[2]) != limit)
        return 0;
    return std::stoul(m[1]);
}

TEST(FaultPorts, ThousandPortsRunWithTheLimitTheirLineNamesAndRecordBothFiles)
{
    const int control = 28050;
    const std::string settings = configuration(control, 28000, 99, 10);  // 28100-29099
    // What the refusal under limit says is needed; 0 when it is not refused so.
    auto refusedAt = [&](unsigned long limit) {
        TempDir dir;
        AppProcess app(dir);
        testsupport::writeFile(app.dataDir() + "/configuration.xml", settings);
        app.limitOpenFiles(limit);
        app.start();
        EXPECT_EQ(app.signalAndWait(0, 10s), 1) << app.stderrText();
        return neededOpenFiles(app, limit);
    };
    const unsigned long needed = refusedAt(1000);
    ASSERT_GT(needed, 1000u + 1 + 2) << "the sockets, the dump and the pcap";
    EXPECT_LT(needed, 1000u + 1 + 40) << "a reserve, not a second grid";
    EXPECT_EQ(refusedAt(needed - 1), needed) << "one less is refused";

    TempDir dir;
    AppProcess app(dir);
    app.limitOpenFiles(needed);
    // A thousand receive threads start in about 2 s under ThreadSanitizer alone, in 9 to over 10 s beside
    // the rest of the suite on a loaded machine.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr auto thousandPortsStart = 60s;
#else
    constexpr auto thousandPortsStart = 10s;
#endif
    ASSERT_NO_FATAL_FAILURE(startAndWait(app, settings, {control, 28100, 29099}, {"--raw"}, thousandPortsStart));
    EXPECT_NE(app.stderrText().find("waiting for /START, listening on 1000 ports;"), std::string::npos)
        << app.stderrText();
    ASSERT_NO_FATAL_FAILURE(startRecording(app, control));
    ASSERT_TRUE(waitFor([&] { return testsupport::listFiles(app.dataDir(), ".pcap").size() == 1; }))
        << app.stderrText();
    ASSERT_TRUE(waitFor([&] { return app.saidOnStderr("zentrel: recording to "); })) << app.stderrText();
    UdpSender sender;
    sender.send(28100, numbered("/first", 1));
    sender.send(29099, numbered("/last", 2));
    EXPECT_TRUE(waitFor([&] { return recordsPerPort(app).size() == 2; }, 5s));
    UdpSender().send(control, testsupport::addressOnly("/STOP"));
    EXPECT_TRUE(waitFor([&] { return app.stderrText().find("zentrel: closed ") != std::string::npos; }, 5s));
    EXPECT_EQ(app.terminate(20s), 0);
    const std::string err = app.stderrText();
    EXPECT_EQ(err.find("incomplete"), std::string::npos) << err;
    EXPECT_EQ(err.find("Too many open files"), std::string::npos) << err;
    EXPECT_NE(err.find(".pcap: 2 datagrams\n"), std::string::npos) << err;
    EXPECT_EQ(recordsPerPort(app), (std::map<int, int>{{28100, 1}, {29099, 1}}));
}

}  // namespace
