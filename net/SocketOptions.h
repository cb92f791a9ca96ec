#pragma once
// The receive socket's options: kernel drop counts, receive time and destination, buffer size.
// (The receiver reads its drop count with SO_MEMINFO; SO_RXQ_OVFL would add a control message to every datagram.)
// Errors: the enable functions return 0 or errno; the buffer sizing never fails (it reports what it got).

#include <cstdint>

namespace zentrel::net {

// SO_RXQ_OVFL: each datagram then carries the socket's count of datagrams the kernel dropped.
int enableDropCount(int fd);

// SO_TIMESTAMPNS and IP_PKTINFO (with ipv6 also IPV6_RECVPKTINFO): each datagram then carries
// its receive time and the local address it was sent to. Before the first receive.
int enableReceiveMetadata(int fd, bool ipv6 = false);

// SO_TIMESTAMPNS only: each datagram then carries its receive time. Before the first receive.
int enableReceiveTime(int fd);

// Asks for a receive buffer of wanted bytes, past net.core.rmem_max where the process may
// (CAP_NET_ADMIN), never below the socket's default. Returns the size the kernel granted.
int sizeReceiveBuffer(int fd, int wanted);

// The kernel's cumulative drop count of a socket (SO_MEMINFO), for drops no later datagram reports;
// false when it cannot be read.
bool readSocketDrops(int fd, std::uint32_t& drops);

}  // namespace zentrel::net
