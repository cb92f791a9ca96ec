/*
 * Opens UDP sockets, dual-stack for IPv6, and manages their multicast membership.
 * joinMulticastGroups() is the main path: it first limits the socket to its own groups, then joins
 * them one by one through joinMulticastGroup(), collecting failures instead of stopping.
 * interfaceIndexOf() bridges the caller's IPv4 interface address to the index that IPv6 joins
 * need.
 */
#include "UdpSocket.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#ifndef IPV6_MULTICAST_ALL
#define IPV6_MULTICAST_ALL 29
#endif

namespace zentrel::net {

namespace {

// The index of the interface holding the IPv4 address (host order); 0 when none does.
unsigned interfaceIndexOf(std::uint32_t address)
{
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return 0;
    unsigned index = 0;
    // The search ends at the first interface with a usable index. Some entries have no address,
    // hence the null test, and ifa_name belongs to the list, so the lookup comes before it is
    // freed.
    for (const ifaddrs* entry = list; entry && index == 0; entry = entry->ifa_next) {
        if (entry->ifa_addr && entry->ifa_addr->sa_family == AF_INET
            && ntohl(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr) == address)
            index = ::if_nametoindex(entry->ifa_name);
    }
    ::freeifaddrs(list);
    return index;
}

}  // namespace

int createUdpSocket(bool ipv6)
{
    const int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || !ipv6)
        return fd;
    const int off = 0;
    // Set explicitly because the system-wide default may be IPv6 only.
    if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
        // close() may overwrite errno, so the reason for the failure is saved across it.
        const int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

int ipv6Available()
{
    // Opening the same kind of socket the receiver would use also covers a failure to switch
    // IPV6_V6ONLY off.
    const int fd = createUdpSocket(true);
    if (fd < 0)
        return errno;
    ::close(fd);
    return 0;
}

int restrictMulticastToJoined(int fd, bool ipv6)
{
    const int off = 0;
    if (::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off) != 0)
        return errno;
    // Kernels before 4.20 lack the IPv6 option; their IPv6 sockets get only what they joined.
    if (ipv6 && ::setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_ALL, &off, sizeof off) != 0 && errno != ENOPROTOOPT)
        return errno;
    return 0;
}

int joinMulticastGroup(int fd, bool ipv6, const MulticastGroup& group, std::uint32_t interfaceAddress)
{
    if (group.ipv6) {
        if (!ipv6)
            return EAFNOSUPPORT;
        ipv6_mreq request{};
        request.ipv6mr_multiaddr = group.address6;
        request.ipv6mr_interface = interfaceAddress != 0 ? interfaceIndexOf(interfaceAddress) : 0;
        // Index 0 would let the kernel choose an interface, so an address that no interface holds
        // must fail here instead of joining somewhere else.
        if (interfaceAddress != 0 && request.ipv6mr_interface == 0)
            return ENODEV;
        return ::setsockopt(fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &request, sizeof request) == 0 ? 0 : errno;
    }
    // imr_ifindex stays 0, which makes the kernel select the interface by imr_address.
    ip_mreqn request{};
    request.imr_multiaddr.s_addr = htonl(group.address);
    request.imr_address.s_addr = htonl(interfaceAddress);
    return ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) == 0 ? 0 : errno;
}

void joinMulticastGroups(int fd, bool ipv6, const std::vector<MulticastGroup>& groups, std::uint32_t interfaceAddress,
    std::vector<std::pair<std::size_t, int>>& failures)
{
    failures.clear();
    if (groups.empty())
        return;
    const int restricted = restrictMulticastToJoined(fd, ipv6);
    for (std::size_t i = 0; i < groups.size(); ++i) {
        // If the restriction failed, no group is joined and all of them are reported with that
        // same errno; a single failed join does not keep the later ones from being tried.
        const int err = restricted != 0 ? restricted : joinMulticastGroup(fd, ipv6, groups[i], interfaceAddress);
        if (err != 0)
            failures.emplace_back(i, err);
    }
}

}  // namespace zentrel::net
