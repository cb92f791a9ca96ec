/*
 * Sends framed packets over TCP, holding one open socket per key. send() looks the key up in
 * connections, calls connect() on a miss, then loops until the whole frame is handed to the
 * socket. connections holds the live descriptors, while opened only remembers the order for
 * closeAll(), which the destructor runs too.
 */
#include "tcp_sender.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zentrel::replay {

int TcpSender::connect(int port, std::string& error) const
{
    const int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    // Each packet leaves as it is due, not held back to fill a segment.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_storage target{};
    socklen_t targetSize = sizeof(sockaddr_in);
    if (ipv6) {
        auto& to = reinterpret_cast<sockaddr_in6&>(target);
        to.sin6_family = AF_INET6;
        std::memcpy(to.sin6_addr.s6_addr, host6, sizeof host6);
        to.sin6_port = htons(static_cast<uint16_t>(port));
        targetSize = sizeof to;
    } else {
        auto& to = reinterpret_cast<sockaddr_in&>(target);
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(host);
        to.sin_port = htons(static_cast<uint16_t>(port));
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&target), targetSize) != 0) {
        error = "connect to port " + std::to_string(port) + ": " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

bool TcpSender::send(const std::string& key, int port, oscwire::StreamFramer::Framing framing, const void* packet,
    std::size_t size, std::string& error)
{
    auto found = connections.find(key);
    if (found == connections.end()) {
        const int fd = connect(port, error);
        if (fd < 0)
            return false;
        // Entered only once connected, so a refused connection leaves nothing behind. For a key
        // already connected, port serves only the error text.
        found = connections.emplace(key, fd).first;
        opened.push_back(key);
    }
    frame.clear();
    oscwire::StreamFramer::appendFrame(frame, framing, packet, size);
    std::size_t done = 0;
    // The socket may take only part: if 60 bytes of a 100-byte frame go, the next pass offers the
    // last 40.
    while (done < frame.size()) {
        const ssize_t n = ::send(found->second, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        // MSG_NOSIGNAL makes a broken connection arrive here as EPIPE instead of raising SIGPIPE.
        // Part of the frame may be out already, so the connection is dropped: another packet on it
        // would land inside the unfinished frame.
        if (n <= 0) {
            error = "send to port " + std::to_string(port) + ": " + std::strerror(n < 0 ? errno : EPIPE);
            ::close(found->second);
            connections.erase(found);
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void TcpSender::closeAll()
{
    for (const std::string& key : opened) {
        auto found = connections.find(key);
        // A key that failed and reconnected stands in opened twice; erasing at its first entry
        // keeps the descriptor from being closed again.
        if (found != connections.end()) {
            ::close(found->second);
            connections.erase(found);
        }
    }
    connections.clear();
    opened.clear();
}

}  // namespace zentrel::replay
