/*
 * Sends a paced, counted stream of small OSC messages to loopback UDP ports and reports what the
 * kernel took. sendLoad deals the ports out to one Share per thread, with rate and count in
 * proportion; each thread writes only to its own Share, so no locks are needed. In sendShare a
 * thread waits until a batch is due, has writeDatagram build it, passes it to sendmmsg and takes
 * back the sequence numbers of refused datagrams. The shares are added up only after all threads
 * are joined.
 */
#include "load_sender.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <thread>

namespace zentrel::bench {
namespace {

using clock_type = std::chrono::steady_clock;

constexpr unsigned chunk = 16;  // datagrams per sendmmsg
constexpr std::size_t bundleHeaderSize = 16;
// 16 + 40 * 48 = 1936 bytes. The buffers have this size and writeDatagram does not check it, so
// plan.bundle must not exceed maxBundle.
constexpr std::size_t maxDatagram = bundleHeaderSize + maxBundle * (4 + loadMessageSize);

void putBigEndian(char* at, std::uint32_t value)
{
    value = htonl(value);
    std::memcpy(at, &value, 4);
}

void writeMessage(char* at, std::uint32_t sequence, std::uint32_t portIndex)
{
    static const char head[] = "/skeleton/joint\0,iifff\0\0";  // 16 + 8 bytes
    static const float values[3] = {0.125f, 1.5f, -0.75f};
    // The literal's own closing NUL is left out. The integers follow at 24 and 28 and the floats
    // at 32, 36 and 40, which makes 44 bytes.
    std::memcpy(at, head, 24);
    putBigEndian(at + sequenceOffset, sequence);
    putBigEndian(at + sequenceOffset + 4, portIndex);
    for (int k = 0; k < 3; ++k) {
        std::uint32_t bits;
        std::memcpy(&bits, &values[k], 4);
        putBigEndian(at + 32 + 4 * k, bits);
    }
}

// One datagram of `messages` messages for the port at index port; its size.
std::size_t writeDatagram(char* at, int messages, std::size_t port, std::vector<long>& perPort)
{
    if (messages == 1) {
        // The number is used up on building; sendShare gives it back if the kernel refuses the
        // datagram.
        writeMessage(at, static_cast<std::uint32_t>(perPort[port]++), static_cast<std::uint32_t>(port));
        return loadMessageSize;
    }
    std::memcpy(at, "#bundle\0\0\0\0\0\0\0\0\1", bundleHeaderSize);  // time tag: immediately
    std::size_t size = bundleHeaderSize;
    for (int k = 0; k < messages; ++k) {
        // In a bundle each message is preceded by its length, so two messages make 16 + 2 * 48 =
        // 112 bytes.
        putBigEndian(at + size, static_cast<std::uint32_t>(loadMessageSize));
        writeMessage(at + size + 4, static_cast<std::uint32_t>(perPort[port]++), static_cast<std::uint32_t>(port));
        size += 4 + loadMessageSize;
    }
    return size;
}

struct Share {
    std::vector<std::size_t> ports;  // indexes into the plan's ports
    long rate = 1;
    long count = 0;
    // Indexed like the plan's ports, not like `ports` above; both the next sequence number and the
    // count of messages taken.
    std::vector<long> perPort;
    long datagrams = 0;
    long failed = 0;
    long failedDatagrams = 0;
};

// One sender thread: its ports in turn, paced in sendmmsg batches at its rate.
void sendShare(const LoadPlan& plan, Share& share)
{
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    int sendBuffer = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    std::vector<sockaddr_in> to(plan.ports.size());
    for (std::size_t i = 0; i < plan.ports.size(); ++i) {
        to[i].sin_family = AF_INET;
        to[i].sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to[i].sin_port = htons(static_cast<std::uint16_t>(plan.ports[i]));
    }
    std::vector<std::array<char, maxDatagram>> bodies(chunk);
    std::array<iovec, chunk> iov{};
    std::array<mmsghdr, chunk> headers{};
    std::array<std::size_t, chunk> port{};
    std::array<int, chunk> inDatagram{};
    const auto start = clock_type::now();
    const auto limit
        = start + std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(plan.maxSeconds));
    long next = 0;
    while (next < share.count && clock_type::now() < limit) {
        // The deadline is that of the batch's first message, so a batch leaves as a burst: at
        // 10000/s, 16 single messages go every 1.6 ms.
        std::this_thread::sleep_until(start
            + std::chrono::duration_cast<clock_type::duration>(
                std::chrono::duration<double>(double(next) / double(share.rate))));
        unsigned n = 0;
        for (; n < chunk && next < share.count; ++n) {
            // The last datagram may be smaller: 100 messages in bundles of 40 go as 40, 40 and 20.
            inDatagram[n] = static_cast<int>(std::min<long>(plan.bundle, share.count - next));
            port[n] = share.ports[static_cast<std::size_t>(share.datagrams++ % long(share.ports.size()))];
            iov[n] = {bodies[n].data(), writeDatagram(bodies[n].data(), inDatagram[n], port[n], share.perPort)};
            headers[n] = {};
            headers[n].msg_hdr.msg_name = &to[port[n]];
            headers[n].msg_hdr.msg_namelen = sizeof to[port[n]];
            headers[n].msg_hdr.msg_iov = &iov[n];
            headers[n].msg_hdr.msg_iovlen = 1;
            next += inDatagram[n];
        }
        unsigned done = 0;
        // sendmmsg may take only part of a batch, so the rest is offered again. On an error the
        // remainder is given up and counted as failed.
        while (done < n) {
            int r = ::sendmmsg(fd, headers.data() + done, n - done, 0);
            if (r <= 0)
                break;
            done += static_cast<unsigned>(r);
        }
        for (unsigned k = done; k < n; ++k) {
            // Refused datagrams are always the tail of the batch, so subtracting leaves no gap in
            // a port's sequence.
            share.perPort[port[k]] -= inDatagram[k];  // not sent: the sequence goes on from there
            share.failed += inDatagram[k];
            ++share.failedDatagrams;
        }
    }
    ::close(fd);
}

}  // namespace

LoadSent sendLoad(const LoadPlan& plan)
{
    // The smallest of three limits: 7 ports, 4 threads and 8 CPUs give 4 threads; an empty CPU
    // list gives one.
    const std::size_t threads = std::max<std::size_t>(1,
        std::min<std::size_t>(
            {static_cast<std::size_t>(std::max(plan.threads, 1)), plan.ports.size(), plan.cpus.size() / 2 + 1}));
    std::vector<Share> shares(threads);
    for (std::size_t p = 0; p < plan.ports.size(); ++p)
        shares[p % threads].ports.push_back(p);
    for (auto& s : shares) {
        const double part = double(s.ports.size()) / double(plan.ports.size());
        // At least 1, because sendShare divides by it. The count is rounded down per share: 100000
        // messages over 7 ports and 4 threads come to 99998.
        s.rate = std::max(1L, long(double(plan.rate) * part));
        s.count = long(double(plan.count) * part);
        s.perPort.assign(plan.ports.size(), 0);
    }
    std::vector<std::thread> senders;
    const auto began = clock_type::now();
    for (auto& s : shares)
        senders.emplace_back([&plan, &s] { sendShare(plan, s); });
    for (auto& t : senders)
        t.join();
    LoadSent sent;
    sent.seconds = std::chrono::duration<double>(clock_type::now() - began).count();
    sent.perPort.assign(plan.ports.size(), 0);
    for (const auto& s : shares) {
        for (std::size_t p = 0; p < plan.ports.size(); ++p)
            sent.perPort[p] += s.perPort[p];
        sent.datagrams += s.datagrams;
        sent.failed += s.failed;
        sent.failedDatagrams += s.failedDatagrams;
    }
    for (long v : sent.perPort)
        sent.total += v;
    return sent;
}

void pinToCpus(const std::vector<int>& cpus)
{
    if (cpus.empty())
        return;
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : cpus)
        CPU_SET(c, &set);
    // The 0 stands for the calling thread; threads it starts later inherit the mask.
    sched_setaffinity(0, sizeof set, &set);
}

std::uint32_t readBigEndian(const char* at)
{
    std::uint32_t v;
    // Copying lets the word lie at any alignment; four bytes must be readable.
    std::memcpy(&v, at, 4);
    return ntohl(v);
}

}  // namespace zentrel::bench
