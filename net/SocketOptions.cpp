/*
 * Switches on the per-datagram metadata of a receive socket, sizes its buffer and reads its drop
 * counter. The functions keep no state beyond the descriptor's own options, and the enabling ones
 * return errno straight after the failed call.
 */
#include "SocketOptions.h"

#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

namespace zentrel::net {

int enableDropCount(int fd)
{
    const int on = 1;
    return ::setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on) == 0 ? 0 : errno;
}

int enableReceiveTime(int fd)
{
    const int on = 1;
    return ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) == 0 ? 0 : errno;
}

int enableReceiveMetadata(int fd, bool ipv6)
{
    const int on = 1;
    // The first failure ends the sequence; options set before it stay on.
    if (const int err = enableReceiveTime(fd))
        return err;
    // Set on an IPv6 socket as well, since a dual-stack one also receives IPv4 datagrams.
    if (::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0)
        return errno;
    if (ipv6 && ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on) != 0)
        return errno;
    return 0;
}

int sizeReceiveBuffer(int fd, int wanted)
{
    // SO_RCVBUFFORCE passes net.core.rmem_max with CAP_NET_ADMIN; SO_RCVBUF is capped by it.
    int original = 0;
    socklen_t length = sizeof original;
    ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &original, &length);
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &wanted, sizeof wanted) != 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &wanted, sizeof wanted);
    int effective = 0;
    length = sizeof effective;
    ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &effective, &length);
    if (effective < original) {
        // A cap below the default would shrink it: ask for the default again (the kernel doubles the request).
        int restore = original / 2;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &restore, sizeof restore);
        length = sizeof effective;
        ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &effective, &length);
    }
    return effective;
}

bool readSocketDrops(int fd, std::uint32_t& drops)
{
    std::uint32_t meminfo[SK_MEMINFO_VARS] = {};
    socklen_t length = sizeof meminfo;
    // The kernel reports how many bytes it filled in. The drop counter is entry 8, so 32 bytes or
    // fewer do not include it; drops is then left unchanged.
    if (::getsockopt(fd, SOL_SOCKET, SO_MEMINFO, meminfo, &length) != 0
        || length <= SK_MEMINFO_DROPS * sizeof(std::uint32_t))
        return false;
    drops = meminfo[SK_MEMINFO_DROPS];
    return true;
}

}  // namespace zentrel::net
