// The executable under signals and hostile paths, observed from outside: the
// ending signals (also during set-up) end a run in order, the user signals and
// a hang-up under nohup do not, and a data folder with control characters in
// its name keeps every line of standard error one line.

#include "commandline_e2e_support.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;
using testsupport::AppProcess;
using testsupport::configuration;
using testsupport::Packet;
using testsupport::TempDir;
using testsupport::UdpSender;
using testsupport::waitFor;
using namespace testsupport;

namespace {

std::string numbered(int value)
{
    Packet p;
    *p << osc::BeginMessage("/n") << value << osc::EndMessage;
    return p.bytes();
}

std::string command(const char* address)
{
    Packet p;
    *p << osc::BeginMessage(address) << osc::EndMessage;
    return p.bytes();
}

// Bytes waiting in the receive queues of the sockets bound to port, from /proc/net/udp.
std::uint64_t udpQueued(int port)
{
    std::uint64_t total = 0;
    std::ifstream in("/proc/net/udp");
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream row(line);
        std::string slot, local, remote, state, queues;
        row >> slot >> local >> remote >> state >> queues;
        const auto colon = local.find(':');
        const auto queueColon = queues.find(':');
        if (colon != std::string::npos && queueColon != std::string::npos
            && std::stoi(local.substr(colon + 1), nullptr, 16) == port)
            total += std::stoull(queues.substr(queueColon + 1), nullptr, 16);
    }
    return total;
}

// The signal's disposition in this process, and so in the children it starts, for one scope.
class Disposition {
public:
    Disposition(int signo, void (*handler)(int)) : signo(signo) { previous = std::signal(signo, handler); }
    ~Disposition() { std::signal(signo, previous); }
    Disposition(const Disposition&) = delete;
    Disposition& operator=(const Disposition&) = delete;

private:
    int signo;
    void (*previous)(int);
};

// One recorder with a control port and one data port, base + 1 and base + 100, in the data folder beside it.
class ControlledRecorder {
public:
    ControlledRecorder(const TempDir& dir, int base, const std::string& folder = "")
        : dir(dir), app(dir), control(base + 1), port(base + 100), folder(folder)
    {
        testsupport::writeFile(dataDir() + "/configuration.xml", configuration(control, base, 0, 1));
    }

    std::string dataDir() const { return folder.empty() ? app.dataDir() : dir.file(folder); }
    // Starts it, waits for the mode line, opens a recording; the recording's file name, empty on failure.
    std::string startRecording()
    {
        app.start(folder.empty() ? std::vector<std::string>{} : std::vector<std::string>{"--data", folder});
        if (!waitFor([&] { return zentrelLines(app.stderrText()).size() == 1; }, 10s))
            return "";
        sender.send(control, command("/START"));
        if (!waitFor([&] { return zentrelLines(app.stderrText()).size() == 2; }, 10s))
            return "";
        const auto files = testsupport::listFiles(dataDir(), ".oscdump");
        return files.size() == 1 ? files.front() : "";
    }

    // Sends the values from..to-1 in order, paced, and waits until the recorder has read them all.
    void send(int from, int to)
    {
        for (int value = from; value < to; ++value) {
            sender.send(port, numbered(value));
            if (value % 20 == 19)
                std::this_thread::sleep_for(1ms);
        }
        EXPECT_TRUE(waitFor([&] { return udpQueued(port) == 0; }, 5s));
        std::this_thread::sleep_for(50ms);  // the receive thread hands its last batch on
    }

    const TempDir& dir;
    AppProcess app;
    const int control;
    const int port;

private:
    std::string folder;
    UdpSender sender;
};

// The values of the records in file, in order: every message once, none lost at the end.
std::vector<std::string> recordedValues(const std::string& path)
{
    std::vector<std::string> values;
    for (const std::string& record : testsupport::dumpRecords(testsupport::readFile(path))) {
        const auto fields = testsupport::fields(record);
        values.push_back(fields.size() > 6 ? fields[6] : "?");
    }
    return values;
}

std::vector<std::string> valuesUpTo(int count)
{
    std::vector<std::string> values;
    for (int value = 0; value < count; ++value)
        values.push_back(std::to_string(value));
    return values;
}

// What standard error says after a run of one recording of `records` messages on one port.
std::vector<std::string> orderlyEnd(
    const ControlledRecorder& recorder, const std::string& shownDir, const std::string& file, int records)
{
    const std::string counts = "received " + std::to_string(records) + ", rejected 0, dropped 0, lost 0, outside 0";
    return {"control port " + std::to_string(recorder.control)
            + ": waiting for /START, listening on 1 port; data folder " + shownDir,
        "recording to " + shownDir + file,
        closedLine(shownDir + file, recorder.dataDir() + "/" + file, static_cast<std::size_t>(records)),
        "port " + std::to_string(recorder.port) + ": " + counts, "total: " + counts};
}

// ---- signals while recording

struct SignalCase {
    const char* name;
    int signo;
    bool ignoredByParent;  // as nohup starts it
    bool ends;
    int base;  // ports of its own
};

class RecordingSignal : public ::testing::TestWithParam<SignalCase> { };

TEST_P(RecordingSignal, EndsTheRunInOrderOrLeavesItRecording)
{
    const SignalCase& c = GetParam();
    constexpr int batch = 200;
    TempDir dir;
    ControlledRecorder recorder(dir, c.base);
    std::string file;
    {
        Disposition inherited(c.signo, c.ignoredByParent ? SIG_IGN : SIG_DFL);
        file = recorder.startRecording();
    }
    ASSERT_FALSE(file.empty()) << recorder.app.stderrText();
    recorder.send(0, batch);

    int records = batch;
    if (c.ends) {
        EXPECT_EQ(recorder.app.signalAndWait(c.signo), 0) << recorder.app.stderrText();
    } else {
        ASSERT_EQ(recorder.app.signalAndWait(c.signo, 300ms), -1)
            << "ended by the signal: " << recorder.app.stderrText();
        recorder.send(batch, 2 * batch);
        records = 2 * batch;
        EXPECT_EQ(recorder.app.terminate(), 0) << recorder.app.stderrText();
    }
    EXPECT_EQ(recordedValues(recorder.dataDir() + "/" + file), valuesUpTo(records));
    EXPECT_EQ(zentrelLines(recorder.app.stderrText(), true), orderlyEnd(recorder, "data/", file, records))
        << recorder.app.stderrText();
}

void PrintTo(const SignalCase& c, std::ostream* os)
{
    *os << c.name;
}

INSTANTIATE_TEST_SUITE_P(Signals, RecordingSignal,
    ::testing::Values(SignalCase{"hangup", SIGHUP, false, true, 17000},
        SignalCase{"interrupt", SIGINT, false, true, 17010}, SignalCase{"terminate", SIGTERM, false, true, 17020},
        SignalCase{"user1", SIGUSR1, false, false, 17030}, SignalCase{"user2", SIGUSR2, false, false, 17040},
        SignalCase{"hangup_under_nohup", SIGHUP, true, false, 17050}),
    [](const ::testing::TestParamInfo<SignalCase>& info) { return std::string(info.param.name); });

// ---- a signal during set-up

// The state letter of /proc/PID/stat: 'T' once a SIGSTOP has taken effect.
char processState(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
}

TEST(SignalDuringSetUp, EndsTheRunInOrderOnceThePortsAreSetUp)
{
    // A thousand ports take long enough to set up that the process can be caught in the middle.
    constexpr int ports = 1000;
    int caught = 0;
    for (int signo : {SIGHUP, SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(signo));
        TempDir dir;
        AppProcess app(dir);
        testsupport::writeFile(app.dataDir() + "/configuration.xml", configuration(0, 18000, ports - 1, 1));
        Disposition inherited(signo, SIG_DFL);
        app.start();
        // The first receive threads run once their ports are bound; the main thread binds the rest.
        ASSERT_TRUE(waitFor([&] { return testsupport::threadCount(app.pid()) >= 3; }, 10s, 1ms)) << app.stderrText();
        ASSERT_EQ(::kill(app.pid(), SIGSTOP), 0);
        ASSERT_TRUE(waitFor([&] { return processState(app.pid()) == 'T'; }, 5s));
        const bool inSetUp = zentrelLines(app.stderrText()).empty();
        const bool bound = !testsupport::boundUdpPorts(app.pid()).empty();
        ::kill(app.pid(), signo);
        ::kill(app.pid(), SIGCONT);
        EXPECT_EQ(app.signalAndWait(0, 30s), 0) << app.stderrText();
        if (!inSetUp || !bound)
            continue;  // too late: the run was set up already
        ++caught;
        EXPECT_EQ(zentrelLines(app.stderrText(), true),
            (std::vector<std::string>{"control 0: listening on 1000 ports, not recording; data folder data/",
                "total: received 0, rejected 0, dropped 0, lost 0, outside 0"}))
            << app.stderrText();
    }
    if (caught == 0)
        GTEST_SKIP() << "set-up was never caught between the first port and the mode line";
}

// ---- control characters in paths

TEST(ControlCharactersInPaths, DataFolderNameIsEscapedAndTheRecordingWorks)
{
    constexpr int count = 20;
    TempDir dir;
    const std::string folder = "take\none\tx";
    std::filesystem::create_directories(dir.file(folder));
    ControlledRecorder recorder(dir, 17200, folder);
    const std::string file = recorder.startRecording();
    ASSERT_FALSE(file.empty()) << recorder.app.stderrText();
    recorder.send(0, count);
    EXPECT_EQ(recorder.app.terminate(), 0) << recorder.app.stderrText();

    EXPECT_EQ(recordedValues(recorder.dataDir() + "/" + file), valuesUpTo(count));
    EXPECT_EQ(zentrelLines(recorder.app.stderrText(), true), orderlyEnd(recorder, "take\\none\\tx/", file, count));
    // Nothing else on standard error: no line is the rest of another.
    std::istringstream err(recorder.app.stderrText());
    for (std::string line; std::getline(err, line);)
        EXPECT_TRUE(line.rfind("zentrel: ", 0) == 0 || line == "config configuration.xml loaded"
            || line.rfind("no display (", 0) == 0)
            << line;
}

TEST(ControlCharactersInPaths, DataThatIsAFileIsNamedEscapedOnOneLine)
{
    TempDir dir;
    AppProcess app(dir);
    testsupport::writeFile(dir.file("not\ta\nfolder\x7f"), "x");
    app.start({"--data", "not\ta\nfolder\x7f"});
    EXPECT_EQ(app.signalAndWait(0), 2);
    EXPECT_EQ(
        app.stderrText(), "zentrel: option '--data': 'not\\ta\\nfolder\\x7f' is not a folder; see 'zentrel --help'\n");
}

}  // namespace
