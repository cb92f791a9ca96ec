#pragma once
// A TCP peer on ::1 or 127.0.0.1 from a fixed or any port, for the recorder's TCP tests with --ipv6.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace tcptest {

class LoopbackPeer {
public:
    // Connects from localPort (0: any) of ::1 (ipv6) or from127 (an IPv4 loopback address, host
    // order) to port on ::1 or 127.0.0.1.
    LoopbackPeer(bool ipv6, int port, int localPort = 0, std::uint32_t from127 = INADDR_LOOPBACK)
    {
        fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return;
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (ipv6) {
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_addr = in6addr_loopback;
            a.sin6_port = htons(static_cast<std::uint16_t>(localPort));
            connected = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
            a.sin6_port = htons(static_cast<std::uint16_t>(port));
            connected = connected && ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
        } else {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(from127);
            a.sin_port = htons(static_cast<std::uint16_t>(localPort));
            connected = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(static_cast<std::uint16_t>(port));
            connected = connected && ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
        }
    }
    ~LoopbackPeer()
    {
        if (fd >= 0)
            ::close(fd);
    }
    LoopbackPeer(const LoopbackPeer&) = delete;
    LoopbackPeer& operator=(const LoopbackPeer&) = delete;

    bool ok() const { return connected; }
    bool send(const std::string& bytes) const
    {
        std::size_t done = 0;
        while (connected && done < bytes.size()) {
            const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            done += static_cast<std::size_t>(n);
        }
        return connected;
    }

    // Closes with a reset: neither end keeps the connection in TIME_WAIT, so that a fixed port
    // can be connected from again at once.
    void reset()
    {
        const linger abort{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        ::close(fd);
        fd = -1;
        connected = false;
    }

    // Whether a TCP socket can listen on [::1] here.
    static bool ipv6Loopback()
    {
        const int probe = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (probe < 0)
            return false;
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        const bool bound = ::bind(probe, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
        ::close(probe);
        return bound;
    }

private:
    int fd = -1;
    bool connected = false;
};

}  // namespace tcptest
