// The executable's status line while it records, on ports 15300-15399 of its own: on a
// terminal it is redrawn once a second under every other line and taken away before the
// closed line and the summary; with standard error on a pipe not a byte of it is written.

#include "commandline_e2e_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <regex>
#include <thread>

using testsupport::AppProcess;
using testsupport::Packet;
using testsupport::TempDir;
using testsupport::UdpSender;
using testsupport::waitFor;
using namespace testsupport;

namespace {

// A pseudo-terminal in raw mode (bytes as written, no CR before LF); the master is read without waiting.
struct Terminal {
    Terminal()
    {
        EXPECT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        termios raw{};
        ::tcgetattr(slave, &raw);
        ::cfmakeraw(&raw);
        ::tcsetattr(slave, TCSANOW, &raw);
        ::fcntl(master, F_SETFL, O_NONBLOCK);
        ::fcntl(master, F_SETFD, FD_CLOEXEC);
        ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    }
    ~Terminal()
    {
        ::close(slave);
        ::close(master);
    }
    // Appends what the terminal got since the last call.
    void read()
    {
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(master, buffer, sizeof buffer)) > 0)
            got.append(buffer, static_cast<std::size_t>(n));
    }
    int master = -1;
    int slave = -1;
    std::string got;
};

// What the screen shows: "\r\033[K" clears the line being written, a line feed ends it.
// The finished lines, then what stays on the last line.
std::pair<std::vector<std::string>, std::string> screen(const std::string& bytes)
{
    const std::string erase = "\r\033[K";
    std::vector<std::string> lines;
    std::string current;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes.compare(i, erase.size(), erase) == 0) {
            current.clear();
            i += erase.size() - 1;
        } else if (bytes[i] == '\n') {
            lines.push_back(current);
            current.clear();
        } else {
            current += bytes[i];
        }
    }
    return {lines, current};
}

const std::regex statusDraw(
    "\r\033\\[Kzentrel: ([0-9]+) msg/s, ([0-9]+) recorded, 0 dropped, 0 lost, [0-9]+(\\.[0-9])? (bytes?|KiB|MiB)");

// The recorded count of the last status line drawn; -1 when none was.
long lastRecorded(const std::string& bytes)
{
    long recorded = -1;
    for (auto it = std::sregex_iterator(bytes.begin(), bytes.end(), statusDraw); it != std::sregex_iterator(); ++it)
        recorded = std::stol((*it)[2]);
    return recorded;
}

void sendSome(UdpSender& sender, int port, int count)
{
    Packet p;
    *p << osc::BeginMessage("/m") << 1 << osc::EndMessage;
    for (int i = 0; i < count; ++i)
        sender.send(port, p.bytes());
}

TEST(RecordingStatusLine, OnATerminalItStaysUnderTheOtherLinesAndGoesAtExit)
{
    TempDir dir;
    AppProcess app(dir);
    Terminal terminal;
    app.redirectStderr(terminal.slave);
    const int port = 15301;
    app.start({"-p", std::to_string(port)});
    ASSERT_TRUE(waitFor([&] { return testsupport::boundUdpPorts(app.pid()) == std::set<int>{port}; }));
    UdpSender sender;
    // Sent all along: the first status line comes after a second, with what was recorded.
    auto recordUntil = [&](auto done) {
        return waitFor(
            [&] {
                sendSome(sender, port, 10);
                terminal.read();
                return done();
            },
            std::chrono::seconds(5), std::chrono::milliseconds(20));
    };
    ASSERT_TRUE(recordUntil([&] { return lastRecorded(terminal.got) > 0; })) << terminal.got;

    // A line written while the status line is up: it is erased first and drawn again below.
    const auto files = testsupport::listFiles(app.dataDir(), ".oscdump");
    ASSERT_EQ(files.size(), 1u);
    std::filesystem::remove(app.dataDir() + "/" + files[0]);
    const std::string deleted = "zentrel: data/" + files[0] + " was deleted while recording";
    ASSERT_TRUE(recordUntil([&] { return terminal.got.find(deleted) != std::string::npos; })) << terminal.got;
    const std::size_t deletedAt = terminal.got.find(deleted);
    const std::string erase = "\r\033[K";
    ASSERT_GE(deletedAt, erase.size());
    EXPECT_EQ(terminal.got.compare(deletedAt - erase.size(), erase.size(), erase), 0) << terminal.got;
    EXPECT_TRUE(std::regex_search(terminal.got.substr(deletedAt + deleted.size()),
        std::regex("^\nzentrel: [0-9]+ msg/s, [0-9]+ recorded, 0 dropped, 0 lost, ")))
        << "redrawn below: " << terminal.got.substr(deletedAt);
    const long before = lastRecorded(terminal.got);
    ASSERT_TRUE(recordUntil([&] { return lastRecorded(terminal.got.substr(deletedAt)) > before; })) << terminal.got;

    EXPECT_EQ(app.terminate(), 1) << "the deleted file";
    terminal.read();
    const auto [lines, last] = screen(terminal.got);
    EXPECT_EQ(last, "") << "taken away at exit";
    std::vector<std::string> zentrel;
    for (const std::string& line : lines) {
        EXPECT_EQ(line.find("msg/s"), std::string::npos) << "no status left in a line: " << line;
        if (line.rfind("zentrel: ", 0) == 0)
            zentrel.push_back(line);
    }
    ASSERT_GE(zentrel.size(), 6u) << terminal.got;
    EXPECT_EQ(zentrel[0], "zentrel: recording to data/" + files[0]);
    EXPECT_EQ(zentrel[1], "zentrel: recording at once on 1 port (--ports); data folder data/");
    EXPECT_EQ(zentrel[2], deleted);
    EXPECT_EQ(zentrel[zentrel.size() - 3].rfind("zentrel: closed data/" + files[0] + ": ", 0), 0u);
    EXPECT_EQ(zentrel[zentrel.size() - 2].rfind("zentrel: port 15301: received ", 0), 0u);
    EXPECT_EQ(zentrel.back().rfind("zentrel: total: received ", 0), 0u);
    // The closed line and the summary come once the status line is gone: no redraw after them.
    EXPECT_EQ(terminal.got.find("msg/s", terminal.got.find("zentrel: closed ")), std::string::npos);
}

TEST(RecordingStatusLine, NotOneByteOfItOnAPipe)
{
    TempDir dir;
    AppProcess app(dir);
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    ::fcntl(ends[0], F_SETFL, O_NONBLOCK);
    app.redirectStderr(ends[1]);
    const int port = 15311;
    app.start({"-p", std::to_string(port)});
    ::close(ends[1]);
    ASSERT_TRUE(waitFor([&] { return testsupport::boundUdpPorts(app.pid()) == std::set<int>{port}; }));
    UdpSender sender;
    // Past the second after which a terminal gets its first status line.
    for (int i = 0; i < 80; ++i) {
        sendSome(sender, port, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(app.terminate(), 0);
    std::string got;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(ends[0], buffer, sizeof buffer)) > 0)
        got.append(buffer, static_cast<std::size_t>(n));
    ::close(ends[0]);
    EXPECT_EQ(got.find("msg/s"), std::string::npos) << got;
    EXPECT_EQ(got.find('\r'), std::string::npos) << got;
    EXPECT_EQ(got.find('\033'), std::string::npos) << got;
    EXPECT_NE(got.find("zentrel: total: received 800, rejected 0, dropped 0, lost 0\n"), std::string::npos) << got;
}

}  // namespace
