#pragma once
// The test kit: temporary folders and files, OSC packets, byte patterns and the
// TCP framings, UDP on 127.0.0.1, child processes with a timeout, what /proc says
// of a process, dump records and configuration documents.

#include "DumpRecord.h"
#include "osc/OscOutboundPacketStream.h"

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// ---- folders and files

// A fresh folder under /tmp, removed with its content on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return dir; }
    std::string file(const std::string& name) const { return dir + "/" + name; }
    // Writes bytes to the file name in this folder; returns its path.
    std::string write(const std::string& name, const std::string& bytes) const;

private:
    std::string dir;
};

std::string readFile(const std::string& path);
// Replaces the file's content; creates the folders on the way.
void writeFile(const std::string& path, const std::string& content);
void appendFile(const std::string& path, const std::string& bytes);
// Names of the files in dir ending in suffix, sorted.
std::vector<std::string> listFiles(const std::string& dir, const std::string& suffix);

// ---- time

// Milliseconds on the monotonic clock.
std::int64_t nowMs();

// Polls cond every `every` until it holds or the timeout passes.
template <typename Condition>
bool waitFor(Condition cond, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000),
    std::chrono::milliseconds every = std::chrono::milliseconds(5));

// ---- OSC

// Packs one message or bundle with oscpack and returns its bytes; the one OSC builder of the tests.
class Packet {
public:
    // Room for the largest UDP datagram and then some.
    static constexpr std::size_t largest = 70000;
    explicit Packet(std::size_t capacity = 8192) : buffer(capacity), stream(buffer.data(), buffer.size()) { }
    Packet(const Packet&) = delete;
    Packet& operator=(const Packet&) = delete;
    osc::OutboundPacketStream& operator*() { return stream; }
    osc::OutboundPacketStream* operator->() { return &stream; }
    std::string bytes() const { return std::string(stream.Data(), stream.Size()); }

private:
    std::vector<char> buffer;
    osc::OutboundPacketStream stream;
};

// The bytes build writes to the stream of a Packet of the largest size.
template <typename Build> std::string oscPacket(Build build)
{
    Packet p(Packet::largest);
    build(*p);
    return p.bytes();
}

// A message with no type-tag string: the padded address alone.
std::string addressOnly(const std::string& address);

// A datagram as oscpack's receiving side reads it: "/address ,tags i:7 f:0.5 s:head T ..."
// or "error: ..." when it does not decode.
std::string decodeOsc(const std::string& datagram);
// The messages of a datagram, a bundle's elements depth first (time tags left out).
std::vector<std::string> decodeOscElements(const std::string& datagram);

// ---- bytes

// Every byte value once, 0 to 255 in order.
std::string everyByte();
// n bytes of one fixed pattern, every value among them.
std::string bytePattern(std::size_t n);
// OSC 1.0 over TCP: the packet after its 4-byte big-endian length.
std::string lengthFramed(const std::string& packet);
// OSC 1.1 over TCP: SLIP with an END before and after the packet.
std::string slipFramed(const std::string& packet);
// datagram changed in one to three places, each drawn from rng: a byte set at random or to one
// OSC readers look at ('#', ',', '[', a tag, a small size), a cut at a word, or a size word
// inserted. Empty stays empty.
std::string mutatedDatagram(std::string datagram, std::mt19937& rng);

// ---- configuration

// A configuration.xml document with the four settings.
std::string configuration(int control, int dataPort, int skeletons, int streamers);
// The ports the recorder binds with no configuration: 25000 + 100 * streamer + skeleton,
// streamers 1 to 4, skeletons 0 to 6.
std::set<int> defaultGrid();

// ---- UDP on 127.0.0.1

// A UDP socket bound to 127.0.0.1 (port 0: one the kernel chooses), with a 4 MiB receive buffer.
class UdpSocket {
public:
    explicit UdpSocket(std::uint16_t port = 0);
    ~UdpSocket();
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    bool bound() const { return isBound; }
    std::uint16_t port() const { return localPortNumber; }
    int localPort() const { return localPortNumber; }

    bool sendTo(std::uint16_t port, const char* data, std::size_t size) const;
    bool send(int port, const std::string& datagram) const
    {
        return sendTo(static_cast<std::uint16_t>(port), datagram.data(), datagram.size());
    }
    // One datagram, or false after timeoutMs.
    bool receive(std::string& out, int timeoutMs);
    // When the kernel took in the datagram receive() gave last, on nowMs()'s clock
    // (-1 if unknown): free of the delays of the receiving test thread.
    std::int64_t arrivalMs() const { return arrival; }
    // The kernel's own stamp of it, in nanoseconds (-1 if unknown): what orders datagrams that
    // arrived within one millisecond.
    std::int64_t arrivalStampNs() const { return stampNs; }

private:
    int fd = -1;
    std::int64_t arrival = -1;
    std::int64_t stampNs = -1;
    bool isBound = false;
    std::uint16_t localPortNumber = 0;
};

// The tests that only send call it by this name.
using UdpSender = UdpSocket;

// ---- what /proc says

// UDP ports (IPv4) on which process pid holds sockets.
std::set<int> boundUdpPorts(pid_t pid);
bool udpPortBound(int port);
// True when pid holds every one of ports.
bool udpPortsBound(pid_t pid, const std::set<int>& ports);
// A UDP port that was free a moment ago, chosen by the kernel.
int freeUdpPort();
// Datagrams the kernel dropped on the sockets bound to port, from /proc/net/udp.
std::uint64_t udpDrops(int port);
// Entries of /proc/PID/<what>: "task" for threads, "fd" for open descriptors.
int procEntries(pid_t pid, const char* what);
inline int threadCount(pid_t pid)
{
    return procEntries(pid, "task");
}
// For a failure message: one line per thread of pid, its name, state, wait channel and, where the
// kernel shows it (root), its kernel stack; what a process that stopped answering is waiting for.
std::string threadStates(pid_t pid);

// ---- child processes

// In a forked child: runs argv (looked up in PATH), or exits with 127.
[[noreturn]] void execOrExit(const std::vector<std::string>& argv);

// A child process with standard output and error captured in files in dir and
// standard input from /dev/null; killed when the object goes away.
class Child {
public:
    Child(const std::vector<std::string>& argv, const std::string& dir,
        const std::map<std::string, std::string>& env = {}, bool unsetDisplay = false);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return child; }
    void signal(int sig);
    // Exit code, 128 + signal, or -1 if still running after timeoutMs (then killed).
    int wait(int timeoutMs);
    std::string out() const { return readFile(outPath); }
    std::string err() const { return readFile(errPath); }

private:
    std::string outPath, errPath;
    pid_t child = -1;
    bool exited = false;
    int status = -1;
};

struct RunResult {
    int status = -1;
    std::string out, err;
};

// Runs argv to its end (killed after timeoutMs), its output files in dir.
RunResult run(const std::vector<std::string>& argv, const std::string& dir, int timeoutMs = 20000);

// The recorder binary copied into a temporary folder and run there, by default without a display.
class AppProcess {
public:
    explicit AppProcess(const TempDir& where, bool withDisplay = false);
    ~AppProcess();  // kills the child if it still runs
    // Standard output goes to fd (for example a pipe's write end) instead of stdout.txt. Before start.
    void redirectStdout(int fd) { stdoutFd = fd; }
    // Standard error goes to fd (a pipe's write end, a terminal) instead of stderr.txt. Before start.
    void redirectStderr(int fd) { stderrFd = fd; }
    // The copy runs with soft and hard limit on open files n. Before start.
    void limitOpenFiles(unsigned long n) { setLimit(RLIMIT_NOFILE, n); }
    // The child runs with this resource limit (soft and hard, as setrlimit's resource). Before start.
    void setLimit(int resource, std::uint64_t value) { limits.emplace_back(resource, value); }
    // The child runs as this user and group (from root): RLIMIT_NPROC then holds. Before start;
    // the folder must be open to that user.
    void runAs(uid_t user) { runAsUser = user; }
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
    // Whether standard error so far holds text (for waitFor: a line the recorder says once ready).
    bool saidOnStderr(const std::string& text) const { return stderrText().find(text) != std::string::npos; }

private:
    std::string home;
    bool display;
    int stdoutFd = -1;
    int stderrFd = -1;
    std::vector<std::pair<int, std::uint64_t>> limits;
    uid_t runAsUser = 0;
    pid_t child = -1;
};

// ---- dump records

// Dump bytes written readably: '|' stands for the NUL after a field, '~' for a stored line end (CR LF).
std::string dumpBytes(const std::string& s);

// A record with the given fields, sent from 127.0.0.1:4000 unless told otherwise.
zentrel::dump::Record make(std::uint32_t port, std::int32_t elapsed, std::string address, std::string types,
    std::vector<zentrel::dump::Value> values, std::string sender = "127.0.0.1", std::uint32_t senderPort = 4000);

// Undoes the stored CR LF and splits a dump file into records by walking each
// record's type tags; each record keeps its final line feed. Stops at a record that does not parse.
std::vector<std::string> dumpRecords(const std::string& fileContent);

// The fields of one record (split at NUL).
std::vector<std::string> fields(const std::string& record);

}  // namespace testsupport

#include <thread>

template <typename Condition>
bool testsupport::waitFor(Condition cond, std::chrono::milliseconds timeout, std::chrono::milliseconds every)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (cond())
            return true;
        std::this_thread::sleep_for(every);
    }
    return cond();
}
