#pragma once
// Receive-side metadata for the raw capture: the kernel's receive time (SO_TIMESTAMPNS) and the
// local address a datagram was sent to (IP_PKTINFO), read from recvmsg/recvmmsg control messages.
// Errors: enableRawReceiveMetadata returns 0 or errno.

#include "RawDatagram.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>

#include <cstddef>

namespace zentrel::dump {

// Control buffer room for both messages (plus one 32-bit value such as SO_RXQ_OVFL).
constexpr std::size_t rawReceiveControlSize
    = CMSG_SPACE(sizeof(timespec)) + CMSG_SPACE(sizeof(in_pktinfo)) + CMSG_SPACE(sizeof(std::uint32_t));

// Switches SO_TIMESTAMPNS and IP_PKTINFO on for a UDP socket. Before the first receive.
int enableRawReceiveMetadata(int fd);

enum RawMetadataFound : unsigned { foundTime = 1, foundDestination = 2 };

// Fills received and destination.address from the control messages of msg; leaves what is
// missing unchanged. Returns the foundTime/foundDestination bits. destination.port is the caller's.
unsigned readRawReceiveMetadata(const msghdr& msg, RawDatagram& datagram);

}  // namespace zentrel::dump
