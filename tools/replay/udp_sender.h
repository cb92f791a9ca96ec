// zentrel-replay over UDP: one socket for every datagram, to one host or multicast group.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace zentrel::replay {

class UdpSender {
public:
    UdpSender() = default;
    UdpSender(const UdpSender&) = delete;
    UdpSender& operator=(const UdpSender&) = delete;
    ~UdpSender();

    // A socket to host (IPv4, host byte order) or with toIpv6 to host6 (network order), with a
    // 1 MiB send buffer, and ttl >= 0 multicast hops; false with "socket: REASON" or
    // "--ttl: REASON" in error.
    bool open(uint32_t host, bool toIpv6, const unsigned char (&host6)[16], int ttl, std::string& error);
    // Sends size bytes to port of the host; what sendto returns, errno set on -1.
    ssize_t send(int port, const void* data, std::size_t size);

private:
    int fd = -1;
    bool ipv6 = false;
    sockaddr_in dest{};
    sockaddr_in6 dest6{};
};

}  // namespace zentrel::replay
