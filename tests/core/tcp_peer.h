#pragma once
// A TCP peer on 127.0.0.1 for the recorder's TCP tests; the two framings of OSC over TCP are the test kit's.

#include "test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

namespace tcptest {

// A connection to 127.0.0.1:port, closed on destruction.
class TcpPeer {
public:
    explicit TcpPeer(int port)
    {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<std::uint16_t>(port));
        connected = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
        sockaddr_in self{};
        socklen_t length = sizeof self;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &length) == 0)
            localPort = ntohs(self.sin_port);
    }
    ~TcpPeer() { close(); }
    TcpPeer(const TcpPeer&) = delete;
    TcpPeer& operator=(const TcpPeer&) = delete;

    bool ok() const { return connected; }
    int port() const { return localPort; }
    bool send(const std::string& bytes) const
    {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }
    // Each byte in a write of its own, with a pause now and then so that they arrive apart.
    bool sendByteByByte(const std::string& bytes) const
    {
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            if (!send(bytes.substr(i, 1)))
                return false;
            if (i % 16 == 15)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return true;
    }
    // Whether the other end closed the connection within timeoutMs (bytes it sends are read and dropped).
    bool closedByPeer(int timeoutMs) const
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        char sink[256];
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0) {
                const ssize_t n = ::recv(fd, sink, sizeof sink, 0);
                if (n <= 0)
                    return true;
            }
        }
        return false;
    }
    void close()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }

private:
    int fd = -1;
    bool connected = false;
    int localPort = 0;
};

using testsupport::lengthFramed;
using testsupport::slipFramed;

}  // namespace tcptest
