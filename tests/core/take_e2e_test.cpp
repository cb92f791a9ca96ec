// Takes end to end: a cue that sends /START and its data at once, with and without a receive backlog on
// other ports; the pre-roll; who may send commands. Ports 10500-10699.
#include "commandline_e2e_support.h"
#include "raw_capture_read.h"
#include "test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using testsupport::AppProcess;
using testsupport::Packet;
using testsupport::TempDir;
using testsupport::UdpSocket;
using testsupport::waitFor;

namespace {

std::string command(const char* address)
{
    Packet p;
    *p << osc::BeginMessage(address) << osc::EndMessage;
    return p.bytes();
}

// /cue ,ii take seq: the take it is sent for and its place in the cue.
std::string cue(int take, int seq)
{
    Packet p;
    *p << osc::BeginMessage("/cue") << take << seq << osc::EndMessage;
    return p.bytes();
}

std::int32_t cueValue(const std::string& payload, std::size_t at)
{
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i)
        v = v << 8 | static_cast<unsigned char>(payload[at + i]);
    return static_cast<std::int32_t>(v);
}

// Each "recording to" file, in the order the recorder opened them.
std::vector<std::string> takeFiles(const std::string& err)
{
    std::vector<std::string> files;
    for (const std::string& line : testsupport::zentrelLines(err))
        if (line.rfind("recording to data/", 0) == 0)
            files.push_back(line.substr(std::string("recording to data/").size()));
    return files;
}

std::size_t closedLines(const std::string& err)
{
    std::size_t n = 0;
    for (const std::string& line : testsupport::zentrelLines(err))
        n += line.rfind("closed ", 0) == 0 ? 1 : 0;
    return n;
}

// The load that makes a receive backlog. Under a sanitizer every thread runs several times slower, and a
// control thread kept off the CPU past the take line's fallback is a limit of the machine, not of the
// take logic, so the load is lighter there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr long loadRate = 50000;
#else
constexpr long loadRate = 200000;
#endif

// Messages at a steady rate to a set of ports, from two threads, until stopped (at most a minute).
class Load {
public:
    Load(std::vector<int> ports, long perSecond) : ports(std::move(ports)), perSecond(perSecond)
    {
        for (int t = 0; t < 2; ++t)
            threads.emplace_back([this, t] { run(t); });
    }
    ~Load()
    {
        stop = true;
        for (std::thread& thread : threads)
            thread.join();
    }
    long sent() const { return count.load(); }

private:
    void run(int t)
    {
        UdpSocket socket;
        const std::string m = cue(-1, 0);
        const long perTick = perSecond / 2000;  // each thread, each millisecond
        const auto end = std::chrono::steady_clock::now() + 60s;
        auto next = std::chrono::steady_clock::now();
        std::size_t port = static_cast<std::size_t>(t);
        while (!stop && std::chrono::steady_clock::now() < end) {
            for (long i = 0; i < perTick; ++i, port = (port + 2) % ports.size())
                socket.send(ports[port], m);
            count += perTick;
            next += 1ms;
            std::this_thread::sleep_until(next);
        }
    }
    const std::vector<int> ports;
    const long perSecond;
    std::atomic<bool> stop{false};
    std::atomic<long> count{0};
    std::vector<std::thread> threads;
};

// ---- the cue

struct CueCase {
    const char* name;
    int base;         // control port; the cue's data port is base + 1, the loaded ones follow
    bool twoSockets;  // /START from one socket and the data from another, within a millisecond
    bool load;        // 28 other ports receive loadRate messages a second meanwhile
    bool raw;
};

void PrintTo(const CueCase& c, std::ostream* os)
{
    *os << c.name;
}

class CueTest : public ::testing::TestWithParam<CueCase> { };

constexpr int takes = 20;
constexpr int during = 50;  // messages between /START and /STOP
constexpr int after = 5;    // after /STOP

// Every take holds exactly what was sent after its /START and before its /STOP, 20 takes in a row.
TEST_P(CueTest, EveryTakeHoldsExactlyWhatWasSentBetweenItsCommands)
{
    const CueCase& c = GetParam();
#if defined(__SANITIZE_THREAD__)
    if (c.load)
        GTEST_SKIP() << "a receive backlog under ThreadSanitizer's slowdown keeps the control thread off the CPU "
                        "for longer than a /STOP waits for the recorders";
#endif
    const int control = c.base, data = c.base + 1;
    TempDir dir;
    AppProcess app(dir);
    std::vector<std::string> args{
        "--control", std::to_string(control), "--ports", std::to_string(data) + "-" + std::to_string(data + 28)};
    if (c.raw)
        args.push_back("--raw");
    app.start(args);
    ASSERT_TRUE(waitFor([&] { return app.saidOnStderr("waiting for /START"); }, 10s)) << app.stderrText();

    std::unique_ptr<Load> load;
    if (c.load) {
        std::vector<int> loaded;
        for (int p = data + 1; p <= data + 28; ++p)
            loaded.push_back(p);
        load = std::make_unique<Load>(loaded, loadRate);
        std::this_thread::sleep_for(100ms);
    }
    UdpSocket dataSocket, controlSocket;
    const UdpSocket& starter = c.twoSockets ? controlSocket : dataSocket;
    // The kernel stamps datagrams of two sockets in the order sent only to within a fraction of a millisecond.
    const auto apart = c.twoSockets ? 500us : 0us;
    for (int k = 0; k < takes; ++k) {
        dataSocket.send(data, cue(k, -2));
        dataSocket.send(data, cue(k, -1));
        std::this_thread::sleep_for(apart);
        starter.send(control, command("/START"));
        std::this_thread::sleep_for(apart);
        for (int j = 0; j < during; ++j) {
            dataSocket.send(data, cue(k, j));
            std::this_thread::sleep_for(1ms);
        }
        starter.send(control, command("/STOP"));
        std::this_thread::sleep_for(apart);
        for (int j = during; j < during + after; ++j) {
            dataSocket.send(data, cue(k, j));
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_TRUE(waitFor([&] { return closedLines(app.stderrText()) == static_cast<std::size_t>(k + 1); }, 10s))
            << "take " << k << "\n"
            << app.stderrText() << "threads:\n"
            << testsupport::threadStates(app.pid());
    }
    load.reset();
    EXPECT_EQ(app.terminate(), 0);

    const std::string err = app.stderrText();
    const std::vector<std::string> files = takeFiles(err);
    ASSERT_EQ(files.size(), static_cast<std::size_t>(takes)) << err;
    // Elapsed less kernel time: the same for every record, but for a stalled thread, when elapsed is taken
    // as the datagram is handled; one taken when it is pushed, after its take is known, lags behind.
    std::vector<std::int64_t> lags;
    for (int k = 0; k < takes; ++k) {
        SCOPED_TRACE("take " + std::to_string(k));
        std::vector<std::string> got, want;
        std::vector<std::int64_t> elapsed;
        for (const std::string& record :
            testsupport::dumpRecords(testsupport::readFile(app.dataDir() + "/" + files[k]))) {
            const auto f = testsupport::fields(record);
            if (f.size() >= 8 && f[0] == std::to_string(data)) {
                got.push_back(f[6] + " " + f[7]);
                elapsed.push_back(std::stoll(f[1]));
            }
        }
        for (int j = 0; j < during; ++j)
            want.push_back(std::to_string(k) + " " + std::to_string(j));
        EXPECT_EQ(got, want);
        if (!c.raw)
            continue;
        const std::string stem = files[k].substr(0, files[k].size() - std::string(".oscdump").size());
        std::vector<std::string> captured;
        std::size_t i = 0;
        for (const auto& r : testsupport::readCapture(app.dataDir() + "/" + stem + ".pcap")) {
            if (r.destination.port != data)
                continue;
            captured.push_back(std::to_string(cueValue(r.payload, 12)) + " " + std::to_string(cueValue(r.payload, 16)));
            if (i < elapsed.size()) {
                const std::int64_t d = elapsed[i++] - r.time / 1'000'000;
                lags.push_back(d);
            }
        }
        EXPECT_EQ(captured, want) << "the raw capture has the same bounds";
    }
    if (c.raw && !lags.empty()) {
        std::sort(lags.begin(), lags.end());
        // Against the tenth percentile, not the least, and with a few milliseconds to spare: the lag also holds
        // the kernel's time from the stamp to the socket, which a loaded machine stretches now and then (a
        // median 7 ms above the least seen once in CI).
        EXPECT_LE(lags[lags.size() / 2] - lags[lags.size() / 10], 5) << "elapsed is the time each datagram was handled";
    }
}

INSTANTIATE_TEST_SUITE_P(Takes, CueTest,
    ::testing::Values(CueCase{"one_socket", 10500, false, false, true},
        CueCase{"two_sockets", 10540, true, false, true}, CueCase{"one_socket_under_load", 10580, false, true, false},
        CueCase{"two_sockets_under_load", 10620, true, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the pre-roll

TEST(Preroll, ReachesBackItsMillisecondsButNotPastThePreviousStop)
{
    const int control = 10680, data = 10681;
    TempDir dir;
    AppProcess app(dir);
    app.start({"--control", std::to_string(control), "--ports", std::to_string(data), "--preroll", "50"});
    ASSERT_TRUE(waitFor([&] { return app.saidOnStderr("waiting for /START"); }, 10s)) << app.stderrText();
    UdpSocket socket;
    socket.send(data, cue(0, 80));  // 80 ms before /START: out of reach
    std::this_thread::sleep_for(50ms);
    socket.send(data, cue(0, 30));  // 30 ms before: in the take
    std::this_thread::sleep_for(30ms);
    socket.send(control, command("/START"));
    socket.send(data, cue(0, 0));
    // The take stays open a while: a datagram the kernel stamps as sent and queues later than a take that
    // closes meanwhile (a loaded virtual machine) misses it and counts as lost.
    std::this_thread::sleep_for(100ms);
    socket.send(control, command("/STOP"));
    ASSERT_TRUE(waitFor([&] { return closedLines(app.stderrText()) == 1; }, 10s)) << app.stderrText();
    // 20 ms after the first take's /STOP: the second take reaches back to it, not past it.
    std::this_thread::sleep_for(20ms);
    socket.send(data, cue(1, 10));
    std::this_thread::sleep_for(10ms);
    socket.send(control, command("/START"));
    socket.send(data, cue(1, 0));
    std::this_thread::sleep_for(100ms);
    socket.send(control, command("/STOP"));
    ASSERT_TRUE(waitFor([&] { return closedLines(app.stderrText()) == 2; }, 10s)) << app.stderrText();
    EXPECT_EQ(app.terminate(), 0);

    const std::vector<std::string> files = takeFiles(app.stderrText());
    ASSERT_EQ(files.size(), 2u);
    const std::vector<std::vector<std::string>> want{{"0 30", "0 0"}, {"1 10", "1 0"}};
    for (std::size_t k = 0; k < files.size(); ++k) {
        std::vector<std::string> got;
        for (const std::string& record :
            testsupport::dumpRecords(testsupport::readFile(app.dataDir() + "/" + files[k]))) {
            const auto f = testsupport::fields(record);
            got.push_back(f[6] + " " + f[7]);
        }
        EXPECT_EQ(got, want[k]) << files[k];
    }
    const auto summary = testsupport::zentrelLines(app.stderrText(), true);
    EXPECT_EQ(summary.back(), "total: received 5, rejected 0, dropped 0, lost 0, outside 1") << app.stderrText();
}

// ---- who may send commands

// A socket bound to one loopback address.
int socketOn(const char* address)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &local.sin_addr);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0) << address;
    return fd;
}

void sendFrom(int fd, int port, const std::string& bytes)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

TEST(ControlFrom, CommandsFromOtherSendersStartNothingAndAreCounted)
{
    const int control = 10690, data = 10691;
    TempDir dir;
    AppProcess app(dir);
    app.start({"--control", std::to_string(control), "--ports", std::to_string(data), "--control-from", "127.0.0.2"});
    ASSERT_TRUE(waitFor([&] { return app.saidOnStderr("waiting for /START"); }, 10s)) << app.stderrText();
    const int other = socketOn("127.0.0.1"), allowed = socketOn("127.0.0.2");
    sendFrom(other, control, command("/START"));
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(app.saidOnStderr("recording to")) << app.stderrText();
    sendFrom(allowed, control, command("/START"));
    ASSERT_TRUE(waitFor([&] { return app.saidOnStderr("recording to"); }, 10s)) << app.stderrText();
    sendFrom(other, control, command("/STOP"));
    sendFrom(other, data, cue(0, 0));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(closedLines(app.stderrText()), 0u) << "a /STOP from another sender stops nothing";
    EXPECT_EQ(app.terminate(), 0);
    ::close(other);
    ::close(allowed);
    const auto lines = testsupport::zentrelLines(app.stderrText());
    EXPECT_EQ(lines.back(), "control: ignored 2 commands from other senders") << app.stderrText();
    const std::vector<std::string> files = takeFiles(app.stderrText());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(testsupport::dumpRecords(testsupport::readFile(app.dataDir() + "/" + files[0])).size(), 1u);
}

}  // namespace
