// zentrel-capture-bench: what the recorder keeps under load, against a bare
// recvmmsg receiver with an 8 MiB buffer measured on the same ports in the same run.
//   zentrel-capture-bench --recorder PATH [--seconds S] [--runs N] [--only PORTSxRATE] [--raw]
// --raw runs the recorder with its raw capture on, and counts the datagrams its .pcap took.
// Each point sends sequence-numbered 44-byte /skeleton/joint ,iifff messages to
// 127.0.0.1 at a fixed aggregate rate, then ends the receiver with SIGTERM. The
// receiver runs on CPUs 0-1 and the sender on the others when there are at least 4.
// Binds the default grid 25100-25406: run it alone on the machine.

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

namespace {

constexpr int wantedBuffer = 8 << 20;
constexpr unsigned batch = 64;

struct Point {
    int ports;
    long rate;
};

struct Outcome {
    long sent = 0;
    double rate = 0;  // reached by the sender
    long recorded = 0;
    long dropped = -1;  // -1: not reported
    double cpuSeconds = 0;
    int portsInOrder = 0;
    int portsComplete = 0;
    bool ok = true;
    std::string note;
};

std::vector<int> gridPorts(int count)
{
    std::vector<int> ports;
    for (int streamer = 1; streamer <= 4; ++streamer)
        for (int skeleton = 0; skeleton <= 6; ++skeleton)
            ports.push_back(25000 + 100 * streamer + skeleton);
    ports.resize(static_cast<std::size_t>(count));
    return ports;
}

void pin(const std::vector<int>& cpus)
{
    if (cpus.empty())
        return;
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : cpus)
        CPU_SET(c, &set);
    sched_setaffinity(0, sizeof set, &set);
}

std::set<int> udpPortsBound()
{
    std::set<int> ports;
    std::ifstream in("/proc/net/udp");
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream row(line);
        std::string slot, local;
        row >> slot >> local;
        auto colon = local.find(':');
        if (colon != std::string::npos)
            ports.insert(std::stoi(local.substr(colon + 1), nullptr, 16));
    }
    return ports;
}

bool waitBound(const std::vector<int>& ports, bool bound, std::chrono::milliseconds timeout)
{
    auto deadline = clock_type::now() + timeout;
    while (clock_type::now() < deadline) {
        auto now = udpPortsBound();
        bool all = true;
        for (int p : ports)
            all = all && (now.count(p) > 0) == bound;
        if (all)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

void putBigEndian(char* at, std::uint32_t value)
{
    value = htonl(value);
    std::memcpy(at, &value, 4);
}

// What the sender did: messages per port, and the rate it reached.
struct Sent {
    std::vector<long> perPort;
    long total = 0;
    double seconds = 0;
};

// One sender thread: its ports in turn, sequence numbers per port from 0, paced in
// sendmmsg batches at rate, until count messages or maxSeconds.
void sendShare(const std::vector<int>& ports, const std::vector<std::size_t>& mine, long rate, long count,
               double maxSeconds, std::vector<long>& perPort)
{
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    int sendBuffer = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    std::vector<sockaddr_in> to(ports.size());
    for (std::size_t i = 0; i < ports.size(); ++i) {
        to[i].sin_family = AF_INET;
        to[i].sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to[i].sin_port = htons(static_cast<std::uint16_t>(ports[i]));
    }
    const unsigned chunk = 16;
    std::vector<std::array<char, 44>> bodies(chunk);
    std::vector<iovec> iov(chunk);
    std::vector<mmsghdr> headers(chunk);
    const char head[] = "/skeleton/joint\0,iifff\0\0";  // 16 + 8 bytes
    float values[3] = {0.125f, 1.5f, -0.75f};
    for (auto& b : bodies) {
        std::memcpy(b.data(), head, 24);
        for (int k = 0; k < 3; ++k) {
            std::uint32_t bits;
            std::memcpy(&bits, &values[k], 4);
            putBigEndian(b.data() + 32 + 4 * k, bits);
        }
    }
    const auto start = clock_type::now();
    const auto limit = start + std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(maxSeconds));
    const long share = static_cast<long>(mine.size());
    long next = 0;
    while (next < count && clock_type::now() < limit) {
        auto due = start + std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(double(next) / double(rate)));
        std::this_thread::sleep_until(due);
        unsigned n = static_cast<unsigned>(std::min<long>(chunk, count - next));
        std::size_t port[chunk];
        for (unsigned k = 0; k < n; ++k) {
            long m = next + k;
            port[k] = mine[static_cast<std::size_t>(m % share)];
            putBigEndian(bodies[k].data() + 24, static_cast<std::uint32_t>(perPort[port[k]]++));
            putBigEndian(bodies[k].data() + 28, static_cast<std::uint32_t>(port[k]));
            iov[k] = {bodies[k].data(), 44};
            headers[k] = {};
            headers[k].msg_hdr.msg_name = &to[port[k]];
            headers[k].msg_hdr.msg_namelen = sizeof to[port[k]];
            headers[k].msg_hdr.msg_iov = &iov[k];
            headers[k].msg_hdr.msg_iovlen = 1;
        }
        unsigned done = 0;
        while (done < n) {
            int r = ::sendmmsg(fd, headers.data() + done, n - done, 0);
            if (r <= 0)
                break;
            done += static_cast<unsigned>(r);
        }
        for (unsigned k = done; k < n; ++k)
            --perPort[port[k]];  // not sent: the sequence goes on from there
        next += n;
    }
    ::close(fd);
}

// Up to four sender threads, each owning whole ports, so that each port's sequence leaves in order.
Sent sendLoad(const std::vector<int>& ports, long rate, long count, double maxSeconds, const std::vector<int>& cpus)
{
    std::size_t threads = std::max<std::size_t>(1, std::min<std::size_t>({4, ports.size(), cpus.size() / 2 + 1}));
    std::vector<std::vector<std::size_t>> shares(threads);
    for (std::size_t p = 0; p < ports.size(); ++p)
        shares[p % threads].push_back(p);
    std::vector<std::vector<long>> counts(threads, std::vector<long>(ports.size(), 0));
    std::vector<std::thread> senders;
    auto began = clock_type::now();
    for (std::size_t t = 0; t < threads; ++t) {
        double part = double(shares[t].size()) / double(ports.size());
        senders.emplace_back([&, t, part] {
            sendShare(ports, shares[t], std::max(1L, long(rate * part)), long(count * part), maxSeconds, counts[t]);
        });
    }
    for (auto& t : senders)
        t.join();
    Sent sent;
    sent.seconds = std::chrono::duration<double>(clock_type::now() - began).count();
    sent.perPort.assign(ports.size(), 0);
    for (const auto& c : counts)
        for (std::size_t p = 0; p < ports.size(); ++p)
            sent.perPort[p] += c[p];
    for (long v : sent.perPort)
        sent.total += v;
    return sent;
}

// Per port: sequences seen in order, and whether 0..expected-1 all arrived.
struct SequenceCheck {
    std::vector<long> nextSeq;
    std::vector<char> inOrder;  // one byte per port: threads write their own
    explicit SequenceCheck(std::size_t ports) : nextSeq(ports, 0), inOrder(ports, true) {}
    void see(std::size_t port, long seq)
    {
        if (port >= nextSeq.size())
            return;
        if (seq < nextSeq[port])
            inOrder[port] = false;
        nextSeq[port] = seq + 1;
    }
    void summarise(const std::vector<long>& sent, Outcome& out, const std::vector<long>& perPort) const
    {
        for (std::size_t p = 0; p < nextSeq.size(); ++p) {
            out.portsInOrder += inOrder[p] ? 1 : 0;
            out.portsComplete += inOrder[p] && perPort[p] == sent[p] ? 1 : 0;
        }
    }
};

std::uint32_t readBigEndian(const char* at)
{
    std::uint32_t v;
    std::memcpy(&v, at, 4);
    return ntohl(v);
}

// The bare receiver: one thread per port, blocking recvmmsg, 8 MiB buffers.
[[noreturn]] void bareReceiverChild(const std::vector<int>& ports, int reportFd)
{
    std::vector<int> fds;
    for (int port : ports) {
        int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        int on = 1, size = wantedBuffer;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        timeval timeout{0, 100000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            std::_Exit(3);
        fds.push_back(fd);
    }
    static std::atomic<bool> stopping{false};
    signal(SIGTERM, [](int) { stopping = true; });
    std::vector<long> received(ports.size(), 0);
    SequenceCheck check(ports.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < ports.size(); ++i) {
        threads.emplace_back([&, i] {
            std::vector<std::array<char, 2048>> buffers(batch);
            std::vector<iovec> iov(batch);
            std::vector<mmsghdr> headers(batch);
            while (!stopping) {
                for (unsigned k = 0; k < batch; ++k) {
                    iov[k] = {buffers[k].data(), buffers[k].size()};
                    headers[k] = {};
                    headers[k].msg_hdr.msg_iov = &iov[k];
                    headers[k].msg_hdr.msg_iovlen = 1;
                }
                int n = ::recvmmsg(fds[i], headers.data(), batch, MSG_WAITFORONE, nullptr);
                for (int k = 0; k < n; ++k) {
                    ++received[i];
                    if (headers[k].msg_len == 44)
                        check.see(i, static_cast<long>(readBigEndian(buffers[k].data() + 24)));
                }
            }
        });
    }
    for (auto& t : threads)
        t.join();
    long total = 0, dropped = 0;
    std::string report;
    for (std::size_t i = 0; i < ports.size(); ++i) {
        std::uint32_t meminfo[SK_MEMINFO_VARS] = {};
        socklen_t length = sizeof meminfo;
        ::getsockopt(fds[i], SOL_SOCKET, SO_MEMINFO, meminfo, &length);
        dropped += meminfo[SK_MEMINFO_DROPS];
        total += received[i];
        report += " " + std::to_string(received[i]) + " " + std::to_string(check.inOrder[i] ? 1 : 0);
    }
    report = std::to_string(total) + " " + std::to_string(dropped) + report + "\n";
    (void)!::write(reportFd, report.data(), report.size());
    std::_Exit(0);
}

// Waits for the child with a bound; SIGKILL after the timeout. CPU seconds of the child.
bool reap(pid_t child, double& cpu, int& status)
{
    auto deadline = clock_type::now() + std::chrono::seconds(15);
    rusage usage{};
    while (clock_type::now() < deadline) {
        pid_t r = ::wait4(child, &status, WNOHANG, &usage);
        if (r == child) {
            cpu = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                  double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(child, SIGKILL);
    ::wait4(child, &status, 0, &usage);
    return false;
}

// Sends the point's load from the sender CPUs, lets the receiver drain, then ends it with SIGTERM.
Sent loadThenStop(pid_t receiver, const std::vector<int>& ports, const Point& point, double seconds,
                  const std::vector<int>& senderCpus, Outcome& out)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    pin(senderCpus);
    Sent sent = sendLoad(ports, point.rate, long(point.rate * seconds), seconds * 3, senderCpus);
    out.sent = sent.total;
    out.rate = double(sent.total) / sent.seconds;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::kill(receiver, SIGTERM);
    return sent;
}

Outcome runBare(const Point& point, double seconds, const std::vector<int>& receiverCpus,
                const std::vector<int>& senderCpus)
{
    Outcome out;
    auto ports = gridPorts(point.ports);
    int pipeFds[2];
    if (::pipe(pipeFds) != 0)
        return out;
    pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeFds[0]);
        pin(receiverCpus);
        bareReceiverChild(ports, pipeFds[1]);
    }
    ::close(pipeFds[1]);
    if (!waitBound(ports, true, std::chrono::seconds(5))) {
        out.ok = false;
        out.note = "bare receiver did not bind";
    }
    Sent sent = loadThenStop(child, ports, point, seconds, senderCpus, out);
    std::string text;
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(pipeFds[0], chunk, sizeof chunk)) > 0)
        text.append(chunk, static_cast<std::size_t>(n));
    ::close(pipeFds[0]);
    int status = 0;
    reap(child, out.cpuSeconds, status);
    std::istringstream in(text);
    in >> out.recorded >> out.dropped;
    std::vector<long> perPort(ports.size());
    long portCount = static_cast<long>(perPort.size());
    for (long p = 0; p < portCount; ++p) {
        int ordered = 0;
        in >> perPort[p] >> ordered;
        out.portsInOrder += ordered;
        out.portsComplete += ordered && perPort[p] == sent.perPort[p] ? 1 : 0;
    }
    waitBound(gridPorts(point.ports), false, std::chrono::seconds(5));
    return out;
}

Outcome runRecorder(const std::string& binary, const Point& point, double seconds,
                    const std::vector<int>& receiverCpus, const std::vector<int>& senderCpus, bool raw)
{
    Outcome out;
    auto ports = gridPorts(point.ports);
    char pattern[] = "/tmp/zentrel-capture-bench-XXXXXX";
    if (!::mkdtemp(pattern)) {
        out.ok = false;
        return out;
    }
    std::string home = pattern;
    fs::copy_file(binary, home + "/zentrel");
    fs::create_directories(home + "/data");
    const int control = 25090;
    bool controlled = point.ports != 28;
    if (controlled) {
        // One port: the grid 25100 alone, started by "/START".
        std::ofstream(home + "/data/configuration.xml")
            << "<zentrel><control value=\"" << control << "\"/><dataport value=\"25000\"/>"
            << "<skeletonnum value=\"" << point.ports - 1 << "\"/><streamersnum value=\"1\"/></zentrel>\n";
    }
    pid_t child = ::fork();
    if (child == 0) {
        pin(receiverCpus);
        if (::chdir(home.c_str()) != 0)
            std::_Exit(126);
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        int null = ::open("/dev/null", O_WRONLY);
        int err = ::open((home + "/stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(null, 1);
        ::dup2(err, 2);
        if (raw)
            ::execl("./zentrel", "./zentrel", "--raw", static_cast<char*>(nullptr));
        else
            ::execl("./zentrel", "./zentrel", static_cast<char*>(nullptr));
        std::_Exit(127);
    }
    if (!waitBound(ports, true, std::chrono::seconds(10))) {
        out.ok = false;
        out.note = "recorder did not bind";
    }
    auto dumpFiles = [&] {
        std::vector<std::string> files;
        for (const auto& e : fs::directory_iterator(home + "/data"))
            if (e.path().extension() == ".oscdump")
                files.push_back(e.path().string());
        return files;
    };
    if (controlled) {
        int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(control);
        const char start[] = "/START\0\0,\0\0\0";
        for (int i = 0; i < 200 && dumpFiles().empty(); ++i) {
            if (i % 20 == 0)
                ::sendto(fd, start, 12, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::close(fd);
    }
    Sent sent = loadThenStop(child, ports, point, seconds, senderCpus, out);
    int status = 0;
    if (!reap(child, out.cpuSeconds, status)) {
        out.ok = false;
        out.note = "recorder did not end on SIGTERM";
    }

    // The summary's total line, when the recorder writes one.
    std::ifstream errors(home + "/stderr.txt");
    std::string line;
    long pcapDatagrams = 0;
    while (std::getline(errors, line)) {
        long received = 0, rejected = 0, dropped = 0;
        if (std::sscanf(line.c_str(), "zentrel: total: received %ld, rejected %ld, dropped %ld", &received, &rejected,
                        &dropped) == 3)
            out.dropped = dropped;
        // "zentrel: closed FILE.oscdump: ... records, ... bytes; FILE.pcap: N datagrams"
        std::size_t pcap = line.rfind(".pcap: ");
        if (raw && line.rfind("zentrel: closed ", 0) == 0 && pcap != std::string::npos)
            pcapDatagrams += std::strtol(line.c_str() + pcap + 7, nullptr, 10);
    }

    // Records: fields end with NUL, records with CR LF; sequence in field 7, port index in field 8.
    SequenceCheck check(ports.size());
    std::vector<long> perPort(ports.size(), 0);
    for (const auto& file : dumpFiles()) {
        std::ifstream in(file, std::ios::binary);
        std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::size_t begin = 0;
        while (begin < content.size()) {
            std::size_t end = content.find("\r\n", begin);
            if (end == std::string::npos)
                break;
            std::vector<std::string> fields;
            std::size_t f = begin;
            while (f < end) {
                std::size_t z = content.find('\0', f);
                if (z == std::string::npos || z > end)
                    break;
                fields.push_back(content.substr(f, z - f));
                f = z + 1;
            }
            if (fields.size() >= 8 && fields[4] == "/skeleton/joint") {
                std::size_t port = std::strtoul(fields[7].c_str(), nullptr, 10);
                ++out.recorded;
                if (port < perPort.size()) {
                    ++perPort[port];
                    check.see(port, std::strtol(fields[6].c_str(), nullptr, 10));
                }
            }
            begin = end + 2;
        }
    }
    check.summarise(sent.perPort, out, perPort);
    if (raw) {
        // The raw capture takes every datagram of the recording: at least each recorded message.
        out.note += (out.note.empty() ? "" : "; ") + std::string("pcap ") + std::to_string(pcapDatagrams) +
                    (pcapDatagrams == out.recorded ? " = recorded" : " != recorded");
    }
    fs::remove_all(home);
    waitBound(ports, false, std::chrono::seconds(5));
    return out;
}

void printRow(const Point& p, const char* who, const Outcome& o, const Outcome* bare)
{
    double loss = o.sent ? 100.0 * double(o.sent - o.recorded) / double(o.sent) : 0;
    double perMillion = o.recorded ? o.cpuSeconds / (double(o.recorded) / 1e6) : 0;
    std::string drops = o.dropped < 0 ? "n/a" : std::to_string(o.dropped);
    std::string exact = o.dropped < 0 ? "" : (o.dropped == o.sent - o.recorded ? " yes" : " NO");
    std::string ratio;
    if (bare && bare->recorded && bare->cpuSeconds > 0) {
        char text[32];
        std::snprintf(text, sizeof text, "%.2fx", perMillion / (bare->cpuSeconds / (double(bare->recorded) / 1e6)));
        ratio = text;
    }
    std::printf("| %2d ports %6ld/s | %-8s | %7.0f | %9ld | %9ld | %8s%-4s | %7.3f %% | %6.3f %6s | %2d/%-2d | %2d/%-2d | %s\n",
                p.ports, p.rate, who, o.rate, o.sent, o.recorded, drops.c_str(), exact.c_str(), loss, perMillion,
                ratio.c_str(), o.portsInOrder, p.ports, o.portsComplete, p.ports, o.note.c_str());
    std::fflush(stdout);
}

int usage()
{
    std::fprintf(stderr, "usage: zentrel-capture-bench --recorder PATH [--seconds S] [--runs N] [--only PORTSxRATE] [--raw]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    std::string recorder;
    double seconds = 3;
    int runs = 1;
    bool raw = false;
    std::vector<Point> points = {{28, 50000}, {28, 100000}, {28, 200000}, {28, 400000}, {1, 50000}, {1, 100000}};
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--raw") {
            raw = true;
            continue;
        }
        if (i + 1 >= argc)
            return usage();
        const char* value = argv[++i];
        if (arg == "--recorder")
            recorder = value;
        else if (arg == "--seconds")
            seconds = std::atof(value);
        else if (arg == "--runs")
            runs = std::atoi(value);
        else if (arg == "--only") {
            Point p{};
            if (std::sscanf(value, "%dx%ld", &p.ports, &p.rate) != 2 || p.ports < 1 || p.ports > 28 || p.rate < 1)
                return usage();
            points = {p};
        } else
            return usage();
    }
    if (recorder.empty() || seconds <= 0 || seconds > 60 || runs < 1 || runs > 10 || !fs::exists(recorder))
        return usage();
    ::signal(SIGPIPE, SIG_IGN);

    long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
    std::vector<int> receiverCpus, senderCpus;
    if (cpus >= 4) {
        receiverCpus = {0, 1};
        for (int c = 2; c < cpus; ++c)
            senderCpus.push_back(c);
    }
    std::printf("recorder %s%s; %.1f s per point; %ld CPUs, receivers %s\n", recorder.c_str(), raw ? " --raw" : "", seconds, cpus,
                receiverCpus.empty() ? "not pinned" : "on CPUs 0-1, sender on the others");
    std::printf("| point            | receiver | reached |      sent |  recorded | kernel drops  |   loss    | CPU s/M msgs  | order | compl |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|\n");
    for (int run = 0; run < runs; ++run) {
        for (const auto& p : points) {
            Outcome bare = runBare(p, seconds, receiverCpus, senderCpus);
            printRow(p, "bare", bare, nullptr);
            Outcome rec = runRecorder(recorder, p, seconds, receiverCpus, senderCpus, raw);
            printRow(p, raw ? "zen raw" : "zentrel", rec, &bare);
        }
    }
    std::printf("reached: msg/s the sender kept up; kernel drops: the receiver's own count (the recorder's exit "
                "summary; n/a without one), \"yes\" when it equals sent - recorded;\n"
                "CPU s/M msgs: the receiver process's CPU seconds per million recorded messages, then the ratio "
                "to the bare receiver of the same point;\n"
                "order / compl: ports whose sequence numbers arrived in order / in order and complete\n");
    return 0;
}
