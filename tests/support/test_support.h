#pragma once
// Shared test helpers: temporary folders, files, OSC packets, UDP on 127.0.0.1,
// and the recorder binary run as a child process.

#include "osc/OscOutboundPacketStream.h"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace testsupport {

// A fresh folder under /tmp, removed with its content on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return dir; }
    std::string file(const std::string& name) const { return dir + "/" + name; }

private:
    std::string dir;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);
std::vector<std::string> listFiles(const std::string& dir, const std::string& suffix);

// Packs one message or bundle with oscpack and returns its bytes.
class Packet {
public:
    Packet() : stream(buffer, sizeof buffer) {}
    osc::OutboundPacketStream& operator*() { return stream; }
    osc::OutboundPacketStream* operator->() { return &stream; }
    std::string bytes() const { return std::string(stream.Data(), stream.Size()); }

private:
    char buffer[8192];
    osc::OutboundPacketStream stream;
};

// A configuration.xml document with the four settings.
std::string configuration(int control, int dataPort, int skeletons, int streamers);

// A message with no type-tag string: the padded address alone.
std::string addressOnly(const std::string& address);

// Sends datagrams to 127.0.0.1.
class UdpSender {
public:
    UdpSender();
    ~UdpSender();
    void send(int port, const std::string& datagram) const;
    int localPort() const;

private:
    int fd;
};

// UDP ports (IPv4) on which process pid holds sockets, read from /proc.
std::set<int> boundUdpPorts(pid_t pid);
bool udpPortBound(int port);
// True when pid holds every one of ports.
bool udpPortsBound(pid_t pid, const std::set<int>& ports);
// A UDP port that was free a moment ago, chosen by the kernel.
int freeUdpPort();
// Datagrams the kernel dropped on the sockets bound to port, from /proc/net/udp.
std::uint64_t udpDrops(int port);

// Polls cond every 5 ms until it holds or the timeout passes.
template <typename Condition>
bool waitFor(Condition cond, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

// The recorder binary copied into a temporary folder and run there, by default without a display.
class AppProcess {
public:
    explicit AppProcess(const TempDir& where, bool withDisplay = false);
    ~AppProcess();  // kills the child if it still runs
    // Standard output goes to fd (for example a pipe's write end) instead of stdout.txt. Before start.
    void redirectStdout(int fd) { stdoutFd = fd; }
    // Runs the copy with these arguments, in its folder, standard output and error to files there.
    void start(const std::vector<std::string>& args = {});
    // Sends SIGTERM and waits (bounded) for a clean end; returns the exit status or -1.
    int terminate(std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));
    // Sends signo (0: none) and waits, bounded; the exit status, 128 + signal, or -1 on time-out.
    int signalAndWait(int signo, std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));
    pid_t pid() const { return child; }
    std::string dataDir() const { return home + "/data"; }
    std::string stdoutText() const { return readFile(home + "/stdout.txt"); }
    std::string stderrText() const { return readFile(home + "/stderr.txt"); }

private:
    std::string home;
    bool display;
    int stdoutFd = -1;
    pid_t child = -1;
};

// Undoes the stored CR LF and splits a dump file into records by walking each
// record's type tags; each record keeps its final line feed. Stops at a record that does not parse.
std::vector<std::string> dumpRecords(const std::string& fileContent);

// The fields of one record (split at NUL).
std::vector<std::string> fields(const std::string& record);

} // namespace testsupport

#include <thread>

template <typename Condition>
bool testsupport::waitFor(Condition cond, std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return cond();
}
