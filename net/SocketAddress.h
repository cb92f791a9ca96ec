#pragma once
// Socket addresses of either family: reading the sender or the local end of a socket (an
// IPv4-mapped IPv6 address as the IPv4 one), and binding a UDP or TCP socket to a port.
// Errors: bindSocket returns 0 or errno; the readers leave what is not there as it was.

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

namespace zentrel::net {

// An IPv6 address into endpoint fields: ::ffff:a.b.c.d as address (host order), any other as
// address6 with ipv6 set.
void readIpv6Address(const in6_addr& from, std::uint32_t& address, bool& ipv6, unsigned char (&address6)[16]);

// A sockaddr_in or sockaddr_in6 of length bytes (as msg_name or accept give it) into endpoint
// fields, the port in host order; nothing for another family or a length too short for its own.
void readSocketAddress(const void* name, std::size_t length, std::uint32_t& address, std::uint16_t& port, bool& ipv6,
    unsigned char (&address6)[16]);

// Binds fd, without address reuse, to port on local (IPv4, host order; 0: every address). An
// IPv6 socket binds to :: or, for a given address, to ::ffff:local.
int bindSocket(int fd, bool ipv6, std::uint32_t local, int port);

}  // namespace zentrel::net
