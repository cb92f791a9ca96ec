#pragma once
// What the kernel hands over with one received datagram, read in one place from recvmsg/recvmmsg's
// header: its length and truncation, the sender (msg_name), and the control messages: the drop count
// (SO_RXQ_OVFL), the receive time (SO_TIMESTAMPNS) and the local destination (IP_PKTINFO,
// IPV6_PKTINFO). On an IPv6 socket an IPv4 sender (::ffff:a.b.c.d) is read as IPv4.
// Errors: none; what the kernel did not send is marked missing.

#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>

#include <cstddef>
#include <cstdint>

namespace zentrel::net {

// Control buffer room for the drop count, the receive time and the destination.
constexpr std::size_t controlSize
    = CMSG_SPACE(sizeof(std::uint32_t)) + CMSG_SPACE(sizeof(timespec)) + CMSG_SPACE(sizeof(in6_pktinfo));

struct ReceivedDatagram {
    const char* bytes = nullptr;      // in one piece; set by ReceiveBatch::datagram, not by readReceived
    std::size_t length = 0;           // bytes delivered
    bool truncated = false;           // longer than the buffers: MSG_TRUNC
    bool hasSource = false;           // msg_name was filled: a real datagram, not the end of reception
    std::uint32_t sourceAddress = 0;  // host order, as IpEndpointName
    std::uint16_t sourcePort = 0;
    bool sourceIpv6 = false;  // an IPv6 sender: sourceAddress6 holds it, sourceAddress is 0
    unsigned char sourceAddress6[16] = {};
    bool hasTime = false;  // SO_TIMESTAMPNS: wall-clock receive time
    std::int64_t seconds = 0;
    std::uint32_t nanoseconds = 0;
    bool hasDestination = false;           // IP_PKTINFO: the address the datagram was sent to
    std::uint32_t destinationAddress = 0;  // host order
    bool destinationIpv6 = false;          // IPV6_PKTINFO of an IPv6 datagram
    unsigned char destinationAddress6[16] = {};
    bool hasDropCount = false;  // SO_RXQ_OVFL: the socket's running count of kernel drops
    std::uint32_t dropCount = 0;
};

// Reads one received datagram's header; length is what the receive returned for it (msg_len).
ReceivedDatagram readReceived(const msghdr& header, std::size_t length);

}  // namespace zentrel::net
