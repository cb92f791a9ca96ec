/*
 * Sends datagrams from one unconnected UDP socket. open() must succeed before send(): it picks the
 * address family and fills in the destination, and send() adds only the port, so the same socket
 * serves every port. The destructor closes the descriptor.
 */
#include "udp_sender.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zentrel::replay {

UdpSender::~UdpSender()
{
    if (fd >= 0)
        close(fd);
}

bool UdpSender::open(uint32_t host, bool toIpv6, const unsigned char (&host6)[16], int ttl, std::string& error)
{
    ipv6 = toIpv6;
    fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    int sndbuf = 1 << 20;
    // The result is ignored, since sending still works with a smaller buffer than asked for.
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    // A negative ttl leaves the system's default multicast hop limit in place.
    if (ttl >= 0) {
        const int hops = ttl;
        const int rc = ipv6 ? setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof hops)
                            : setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &hops, sizeof hops);
        if (rc != 0) {
            error = std::string("--ttl: ") + std::strerror(errno);
            // The socket stays open on this path until the destructor closes it.
            return false;
        }
    }
    dest.sin_family = AF_INET;
    dest.sin_addr.s_addr = htonl(host);
    dest6.sin6_family = AF_INET6;
    std::memcpy(dest6.sin6_addr.s6_addr, host6, 16);
    return true;
}

ssize_t UdpSender::send(int port, const void* data, std::size_t size)
{
    if (ipv6) {
        dest6.sin6_port = htons(uint16_t(port));
        return sendto(fd, data, size, 0, reinterpret_cast<sockaddr*>(&dest6), sizeof dest6);
    }
    dest.sin_port = htons(uint16_t(port));
    return sendto(fd, data, size, 0, reinterpret_cast<sockaddr*>(&dest), sizeof dest);
}

}  // namespace zentrel::replay
