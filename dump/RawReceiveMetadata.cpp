/*
 * Switches on two kernel control messages for a socket, then copies them from a received message
 * header into a datagram, with the returned bits telling the caller which fields were filled.
 */
#include "RawReceiveMetadata.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>

namespace zentrel::dump {

int enableRawReceiveMetadata(int fd)
{
    const int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0)
        return errno;
    if (::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0)
        return errno;
    return 0;
}

unsigned readRawReceiveMetadata(const msghdr& msg, RawDatagram& datagram)
{
    unsigned found = 0;
    // CMSG_NXTHDR takes a non-const header; it only reads it.
    msghdr& m = const_cast<msghdr&>(msg);
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
        // The length check keeps the memcpy below from reading past a message shorter than a
        // timespec.
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS
            && c->cmsg_len >= CMSG_LEN(sizeof(timespec))) {
            timespec t;
            // Copied out, as CMSG_DATA is not guaranteed to be aligned for a timespec.
            std::memcpy(&t, CMSG_DATA(c), sizeof t);
            datagram.received.seconds = t.tv_sec;
            datagram.received.nanoseconds = static_cast<std::uint32_t>(t.tv_nsec);
            found |= foundTime;
        } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO
            && c->cmsg_len >= CMSG_LEN(sizeof(in_pktinfo))) {
            in_pktinfo info;
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            // ipi_addr is the header's destination; ipi_spec_dst would be the interface's own address.
            datagram.destination.address = ntohl(info.ipi_addr.s_addr);
            found |= foundDestination;
        }
    }
    return found;
}

}  // namespace zentrel::dump
