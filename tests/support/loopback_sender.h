/*
 * Sends datagrams from a loopback socket to any port on the loopback address of the same family.
 * The constructor opens and binds the socket without throwing on failure, so a test checks ok()
 * before it relies on send(). Binding and sending take their addresses from one private builder,
 * which keeps the family of both the same.
 */
#pragma once
// A UDP sender on the loopback address of either family, for tests of IPv6 and dual-stack sockets.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace testsupport {

// A UDP socket bound to [::1]:port or 127.0.0.1:port (0: an ephemeral one), sending to the same loopback address.
class LoopbackSender {
public:
    explicit LoopbackSender(bool ipv6, std::uint16_t port = 0) : ipv6(ipv6)
    {
        fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return;
        if (ipv6) {
            // Linux accepts this option only while the socket is unbound, so it comes before bind.
            const int on = 1;
            ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
            sockaddr_in6 a = to(port).six;
            bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
        } else {
            sockaddr_in a = to(port).four;
            bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
        }
    }
    ~LoopbackSender()
    {
        if (fd >= 0)
            ::close(fd);
    }
    // A copy would close the same descriptor a second time.
    LoopbackSender(const LoopbackSender&) = delete;
    LoopbackSender& operator=(const LoopbackSender&) = delete;
    // False when either socket() or bind() failed, for example because a fixed port is already
    // taken.
    bool ok() const { return bound; }
    bool send(std::uint16_t port, const std::string& datagram) const
    {
        const Address a = to(port);
        // The union is as large as its bigger member, so the length has to be that of the family
        // in use.
        const socklen_t size = ipv6 ? sizeof a.six : sizeof a.four;
        return ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&a), size)
            == static_cast<ssize_t>(datagram.size());
    }

private:
    union Address {
        sockaddr_in four;
        sockaddr_in6 six;
    };
    Address to(std::uint16_t port) const
    {
        Address a{};
        if (ipv6) {
            a.six.sin6_family = AF_INET6;
            a.six.sin6_addr = in6addr_loopback;
            a.six.sin6_port = htons(port);
        } else {
            a.four.sin_family = AF_INET;
            a.four.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.four.sin_port = htons(port);
        }
        return a;
    }
    bool ipv6;
    int fd = -1;
    bool bound = false;
};

}  // namespace testsupport
