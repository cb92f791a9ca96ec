// The bare receiver zentrel-capture-bench measures the recorder against: a child
// process with one thread per port, blocking recvmmsg, 8 MiB buffers.
#include "capture_bench.h"

#include <arpa/inet.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

namespace zentrel::bench {
namespace {

constexpr int wantedBuffer = 8 << 20;
constexpr unsigned batch = 64;

// The load's messages in one datagram, each one's sequence seen by check: one message or a bundle of them.
long countMessages(const char* data, std::size_t length, std::size_t port, SequenceCheck& check)
{
    // An OSC bundle starts with the 8 bytes "#bundle" plus its NUL and an 8-byte time tag, and
    // each message in it follows a 4-byte size. With 44-byte messages, a bundle of 20 is 16 + 20 *
    // 48 = 976 bytes.
    constexpr std::size_t bundleHead = 16;
    if (length == loadMessageSize) {
        check.see(port, static_cast<long>(readBigEndian(data + sequenceOffset)));
        return 1;
    }
    if (length < bundleHead || std::memcmp(data, "#bundle", 8) != 0)
        return 0;
    long messages = 0;
    // The bound covers a whole size field and message, so a cut-off tail is not counted or read
    // past.
    for (std::size_t at = bundleHead; at + 4 + loadMessageSize <= length; at += 4 + loadMessageSize) {
        check.see(port, static_cast<long>(readBigEndian(data + at + 4 + sequenceOffset)));
        ++messages;
    }
    return messages;
}

// The bare receiver: one thread per port, blocking recvmmsg, 8 MiB buffers.
[[noreturn]] void bareReceiverChild(const std::vector<int>& ports, int reportFd)
{
    std::vector<int> fds;
    for (int port : ports) {
        int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        int on = 1, size = wantedBuffer;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        // SO_RCVBUFFORCE may exceed the system's rmem_max but needs CAP_NET_ADMIN; without it the
        // plain option applies, capped at that limit.
        if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        // The 100 ms timeout wakes a thread on a silent port so that it sees stopping; otherwise
        // the join below could wait forever.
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
    // Static storage lets the captureless signal handler reach the flag.
    static std::atomic<bool> stopping{false};
    signal(SIGTERM, [](int) { stopping = true; });
    // Each thread adds only to its own port's element, so the counts need no lock; they are summed
    // after the join.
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
                // MSG_WAITFORONE blocks for the first datagram only, then takes what is already
                // queued, up to batch. A timeout returns -1 and the loop below does nothing.
                int n = ::recvmmsg(fds[i], headers.data(), batch, MSG_WAITFORONE, nullptr);
                for (int k = 0; k < n; ++k)
                    received[i] += countMessages(buffers[k].data(), headers[k].msg_len, i, check);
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
    // Total, drops, then a count and an order flag per port: two ports with 500 messages each, in
    // order and without drops, give "1000 0 500 1 500 1".
    report = std::to_string(total) + " " + std::to_string(dropped) + report + "\n";
    (void)!::write(reportFd, report.data(), report.size());
    // Skips the exit handlers and stdio buffers inherited over the fork, which would otherwise
    // print the parent's pending output again.
    std::_Exit(0);
}

}  // namespace

Outcome runBare(const Point& point, double seconds, const Cpus& cpus)
{
    Outcome out;
    auto ports = gridPorts(point.ports);
    int pipeFds[2];
    if (::pipe(pipeFds) != 0)
        return out;
    pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeFds[0]);
        pinToCpus(cpus.receiver);
        bareReceiverChild(ports, pipeFds[1]);
    }
    ::close(pipeFds[1]);
    if (!waitBound(ports, true, std::chrono::seconds(5))) {
        out.ok = false;
        out.note = "bare receiver did not bind";
    }
    LoadSent sent = loadThenStop(child, ports, point, seconds, cpus.sender, out);
    // There is no dump file here, so nothing can be written late.
    out.lateBytes = 0;
    std::string text;
    char chunk[4096];
    ssize_t n;
    // Reads until the child's exit closes the last write end, hence the parent's own close above.
    // An empty report leaves recorded at 0 and dropped at -1.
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
        // A matching count alone is not enough: a duplicate could hide a loss, so the port must
        // also be in order.
        out.portsComplete += ordered && perPort[p] == sent.perPort[p] ? 1 : 0;
    }
    // The next run binds the same ports, so they must be free before this one returns.
    waitBound(gridPorts(point.ports), false, std::chrono::seconds(5));
    return out;
}

}  // namespace zentrel::bench
