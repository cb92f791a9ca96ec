/*
 * Turns the header that a receive call filled into one flat record. readReceived() takes the flags
 * and the sender, then walks the control messages and hands them to readControl(), which picks out
 * the known ones by level and type. Unknown or too short messages are passed over, so their fields
 * keep the defaults and their has flag stays false.
 */
#include "ReceivedDatagram.h"

#include "SocketAddress.h"

#include <arpa/inet.h>

#include <cstring>

namespace zentrel::net {

namespace {

void readControl(const cmsghdr& c, ReceivedDatagram& d)
{
    if (c.cmsg_level == SOL_SOCKET && c.cmsg_type == SO_RXQ_OVFL && c.cmsg_len >= CMSG_LEN(sizeof(std::uint32_t))) {
        // Copied rather than read through a cast pointer, because CMSG_DATA is not guaranteed to
        // be aligned for the type.
        std::memcpy(&d.dropCount, CMSG_DATA(&c), sizeof d.dropCount);
        d.hasDropCount = true;
    } else if (c.cmsg_level == SOL_SOCKET && c.cmsg_type == SCM_TIMESTAMPNS
        && c.cmsg_len >= CMSG_LEN(sizeof(timespec))) {
        timespec t;
        std::memcpy(&t, CMSG_DATA(&c), sizeof t);
        d.seconds = t.tv_sec;
        d.nanoseconds = static_cast<std::uint32_t>(t.tv_nsec);
        d.hasTime = true;
    } else if (c.cmsg_level == IPPROTO_IP && c.cmsg_type == IP_PKTINFO && c.cmsg_len >= CMSG_LEN(sizeof(in_pktinfo))) {
        in_pktinfo info;
        std::memcpy(&info, CMSG_DATA(&c), sizeof info);
        // ipi_addr is the header's destination; ipi_spec_dst would be the interface's own address.
        d.destinationAddress = ntohl(info.ipi_addr.s_addr);
        d.hasDestination = true;
    } else if (c.cmsg_level == IPPROTO_IPV6 && c.cmsg_type == IPV6_PKTINFO
        && c.cmsg_len >= CMSG_LEN(sizeof(in6_pktinfo))) {
        in6_pktinfo info;
        std::memcpy(&info, CMSG_DATA(&c), sizeof info);
        // An IPv4-mapped destination ends up in destinationAddress with destinationIpv6 still
        // false, the same result as the IP_PKTINFO branch gives.
        readIpv6Address(info.ipi6_addr, d.destinationAddress, d.destinationIpv6, d.destinationAddress6);
        d.hasDestination = true;
    }
}

}  // namespace

ReceivedDatagram readReceived(const msghdr& header, std::size_t length)
{
    ReceivedDatagram d;
    d.length = length;
    d.truncated = (header.msg_flags & MSG_TRUNC) != 0;
    d.hasSource = header.msg_namelen != 0;
    readSocketAddress(
        header.msg_name, header.msg_namelen, d.sourceAddress, d.sourcePort, d.sourceIpv6, d.sourceAddress6);
    // CMSG_NXTHDR takes a non-const header; it only reads it.
    msghdr& m = const_cast<msghdr&>(header);
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c))
        readControl(*c, d);
    return d;
}

}  // namespace zentrel::net
