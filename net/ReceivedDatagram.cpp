#include "ReceivedDatagram.h"

#include <arpa/inet.h>

#include <cstring>

namespace zentrel::net {

namespace {

void readControl(const cmsghdr& c, ReceivedDatagram& d)
{
    if (c.cmsg_level == SOL_SOCKET && c.cmsg_type == SO_RXQ_OVFL && c.cmsg_len >= CMSG_LEN(sizeof(std::uint32_t))) {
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
        if (IN6_IS_ADDR_V4MAPPED(&info.ipi6_addr)) {
            std::uint32_t v4;
            std::memcpy(&v4, info.ipi6_addr.s6_addr + 12, sizeof v4);
            d.destinationAddress = ntohl(v4);
        } else {
            std::memcpy(d.destinationAddress6, info.ipi6_addr.s6_addr, sizeof d.destinationAddress6);
            d.destinationIpv6 = true;
        }
        d.hasDestination = true;
    }
}

void readSource(const msghdr& header, ReceivedDatagram& d)
{
    sa_family_t family = AF_UNSPEC;
    if (header.msg_name && header.msg_namelen >= sizeof family)
        std::memcpy(&family, header.msg_name, sizeof family);
    if (family == AF_INET6 && header.msg_namelen >= sizeof(sockaddr_in6)) {
        sockaddr_in6 from;
        std::memcpy(&from, header.msg_name, sizeof from);
        d.sourcePort = ntohs(from.sin6_port);
        if (IN6_IS_ADDR_V4MAPPED(&from.sin6_addr)) {
            std::uint32_t v4;
            std::memcpy(&v4, from.sin6_addr.s6_addr + 12, sizeof v4);
            d.sourceAddress = ntohl(v4);
        } else {
            std::memcpy(d.sourceAddress6, from.sin6_addr.s6_addr, sizeof d.sourceAddress6);
            d.sourceIpv6 = true;
        }
    } else if (header.msg_name && header.msg_namelen >= sizeof(sockaddr_in)) {
        sockaddr_in from;
        std::memcpy(&from, header.msg_name, sizeof from);
        d.sourceAddress = ntohl(from.sin_addr.s_addr);
        d.sourcePort = ntohs(from.sin_port);
    }
}

}  // namespace

ReceivedDatagram readReceived(const msghdr& header, std::size_t length)
{
    ReceivedDatagram d;
    d.length = length;
    d.truncated = (header.msg_flags & MSG_TRUNC) != 0;
    d.hasSource = header.msg_namelen != 0;
    readSource(header, d);
    // CMSG_NXTHDR takes a non-const header; it only reads it.
    msghdr& m = const_cast<msghdr&>(header);
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c))
        readControl(*c, d);
    return d;
}

}  // namespace zentrel::net
