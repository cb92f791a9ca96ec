#include "UdpForwarder.h"

#include "ReceiveBatch.h"
#include "ofxOscReceiver.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ofxOsc {

namespace {
// Asked for on every target socket, so that a burst fits while the device queue drains.
constexpr int wantedSendBufferSize = 4 << 20;
// Sends of one message that a closed port's reports may fail before it is dropped.
constexpr unsigned maxRefusalsPerMessage = 8;
}  // namespace

UdpForwarder::~UdpForwarder()
{
    for (Target& target : targets)
        if (target.fd >= 0)
            ::close(target.fd);
}

bool UdpForwarder::addTarget(const std::string& name, const sockaddr& address, socklen_t length, std::string& error)
{
    if ((address.sa_family != AF_INET && address.sa_family != AF_INET6) || length > sizeof(sockaddr_storage)) {
        error = "unable to create udp socket: not an IPv4 or IPv6 address";
        return false;
    }
    const int fd = ::socket(address.sa_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("unable to create udp socket: ") + std::strerror(errno);
        return false;
    }
    // Connected: the kernel reports a closed port (ICMP port unreachable) on a later send.
    if (::connect(fd, &address, length) != 0) {
        error = std::string("unable to connect udp socket: ") + std::strerror(errno);
        ::close(fd);
        return false;
    }
    int wanted = wantedSendBufferSize;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &wanted, sizeof wanted);
    Target& target = targets.emplace_back();
    target.name = name;
    std::memcpy(&target.address, &address, length);
    target.fd = fd;
    return true;
}

bool UdpForwarder::targetIsLocal(std::size_t i) const
{
    const Target& t = targets[i];
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    // A local address is reached through the loopback device, from itself.
    const bool named = ::getsockname(t.fd, reinterpret_cast<sockaddr*>(&local), &length) == 0;
    if (t.address.ss_family == AF_INET6) {
        const in6_addr& to = reinterpret_cast<const sockaddr_in6&>(t.address).sin6_addr;
        // Also an IPv4 one written as ::ffff:a.b.c.d, which reaches IPv4 sockets.
        const bool mappedLoopbackOrAny = IN6_IS_ADDR_V4MAPPED(&to)
            && (to.s6_addr[12] == 127 || (to.s6_addr[12] | to.s6_addr[13] | to.s6_addr[14] | to.s6_addr[15]) == 0);
        if (IN6_IS_ADDR_LOOPBACK(&to) || IN6_IS_ADDR_UNSPECIFIED(&to) || mappedLoopbackOrAny)
            return true;
        return named && std::memcmp(&reinterpret_cast<const sockaddr_in6&>(local).sin6_addr, &to, sizeof to) == 0;
    }
    const std::uint32_t to = ntohl(reinterpret_cast<const sockaddr_in&>(t.address).sin_addr.s_addr);
    if ((to >> 24) == 127 || to == INADDR_ANY)
        return true;
    return named && ntohl(reinterpret_cast<const sockaddr_in&>(local).sin_addr.s_addr) == to;
}

void UdpForwarder::forward(const Datagram* datagrams, std::size_t count)
{
    for (Target& target : targets)
        sendTo(target, datagrams, count);
}

void UdpForwarder::forward(const zentrel::net::ReceiveBatch& batch, unsigned count)
{
    Datagram datagrams[sendBatch];
    unsigned n = 0;
    for (unsigned i = 0; i < count; ++i) {
        const mmsghdr& header = batch.header(i);
        if (header.msg_len == 0 && header.msg_hdr.msg_namelen == 0)
            continue;  // the end of reception after a stop, not a datagram
        Datagram& d = datagrams[n++];
        // Cut by the receive: longer than any slot, so past the UDP maximum too.
        d.length = (header.msg_hdr.msg_flags & MSG_TRUNC) ? ofxOscReceiver::maxDatagramSize + 1 : header.msg_len;
        d.pieceCount = batch.pieces(i, header.msg_len, d.pieces);
        if (n == sendBatch) {
            forward(datagrams, n);
            n = 0;
        }
    }
    if (n > 0)
        forward(datagrams, n);
}

void UdpForwarder::sendTo(Target& target, const Datagram* datagrams, std::size_t count)
{
    mmsghdr messages[sendBatch];
    unsigned n = 0;
    std::size_t i = 0;
    for (; i < count && n < sendBatch; ++i) {
        if (datagrams[i].length > ofxOscReceiver::maxDatagramSize) {
            target.counters.tooLong.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        messages[n] = mmsghdr{};
        messages[n].msg_hdr.msg_iov = const_cast<iovec*>(datagrams[i].pieces);
        messages[n].msg_hdr.msg_iovlen = datagrams[i].pieceCount;
        ++n;
    }
    // sendmmsg stops at the first message that fails and keeps its error to itself when some went
    // before: the message is sent again, and an error gone by then was the one-shot report of a
    // closed port (the socket's pending ECONNREFUSED), which that failed send consumed.
    unsigned next = 0;
    unsigned refusals = 0;  // of messages[next]
    bool errorUntold = false;
    while (next < n) {
        const int sent = ::sendmmsg(target.fd, messages + next, n - next, MSG_DONTWAIT);
        if (sent > 0) {
            target.counters.sent.fetch_add(static_cast<unsigned>(sent), std::memory_order_relaxed);
            if (errorUntold)
                target.counters.refused.fetch_add(1, std::memory_order_relaxed);
            next += static_cast<unsigned>(sent);
            errorUntold = next < n;
            refusals = 0;
            continue;
        }
        errorUntold = false;
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0 && errno == ECONNREFUSED) {
            target.counters.refused.fetch_add(1, std::memory_order_relaxed);
            // The report is consumed and the message was not sent: once more, unless the refusals of
            // datagrams that other threads send keep coming.
            if (++refusals < maxRefusalsPerMessage)
                continue;
        }
        target.counters.dropped.fetch_add(1, std::memory_order_relaxed);
        ++next;
        refusals = 0;
    }
    if (i < count)
        sendTo(target, datagrams + i, count - i);
}

std::string forwardFigures(const UdpForwarder::Counters& counters)
{
    std::string text = "sent " + std::to_string(counters.sent.load(std::memory_order_relaxed)) + ", refused "
        + std::to_string(counters.refused.load(std::memory_order_relaxed)) + ", dropped "
        + std::to_string(counters.dropped.load(std::memory_order_relaxed));
    const std::uint64_t tooLong = counters.tooLong.load(std::memory_order_relaxed);
    if (tooLong != 0)
        text += ", too long " + std::to_string(tooLong);
    return text;
}

}  // namespace ofxOsc
