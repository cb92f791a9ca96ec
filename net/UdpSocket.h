#pragma once
// Creating and binding a receive socket over IPv4 or, dual-stack, over IPv6, and joining
// multicast groups on it.
// Errors: the functions return 0 or errno (createUdpSocket: the descriptor, or -1 with errno set).

#include "SocketAddress.h"

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace zentrel::net {

// A UDP socket, close-on-exec: AF_INET, or with ipv6 AF_INET6 with IPV6_V6ONLY off, so that
// IPv4 senders reach it too.
int createUdpSocket(bool ipv6);

// bindSocket (SocketAddress.h) for a socket of createUdpSocket.
inline int bindUdpSocket(int fd, bool ipv6, std::uint32_t local, int port)
{
    return bindSocket(fd, ipv6, local, port);
}

// Whether this machine can open an IPv6 socket; 0 or the errno of the attempt.
int ipv6Available();

// A multicast group: IPv4 (host order) or IPv6.
struct MulticastGroup {
    bool ipv6 = false;
    std::uint32_t address = 0;
    in6_addr address6{};
};

// Turns IP_MULTICAST_ALL (and on an IPv6 socket IPV6_MULTICAST_ALL) off, so that the socket gets
// only the groups it joined itself, not every group a program on the host joined.
int restrictMulticastToJoined(int fd, bool ipv6);

// Joins group on the socket, through the interface that has the IPv4 address interfaceAddress
// (host order; 0: the one the routing table picks).
int joinMulticastGroup(int fd, bool ipv6, const MulticastGroup& group, std::uint32_t interfaceAddress);

// restrictMulticastToJoined, then each group joined; failures gets (index of the group, errno) of each
// group not joined.
void joinMulticastGroups(int fd, bool ipv6, const std::vector<MulticastGroup>& groups, std::uint32_t interfaceAddress,
    std::vector<std::pair<std::size_t, int>>& failures);

}  // namespace zentrel::net
