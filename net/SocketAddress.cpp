/*
 * Converts between the kernel's socket address structures and plain host-order fields.
 * readSocketAddress() picks the family and passes IPv6 addresses on to readIpv6Address(), which
 * folds mapped ones back to IPv4; bindSocket() does the reverse and builds the mapped form for an
 * IPv6 socket.
 */
#include "SocketAddress.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace zentrel::net {

void readIpv6Address(const in6_addr& from, std::uint32_t& address, bool& ipv6, unsigned char (&address6)[16])
{
    if (IN6_IS_ADDR_V4MAPPED(&from)) {
        std::uint32_t v4;
        std::memcpy(&v4, from.s6_addr + 12, sizeof v4);
        address = ntohl(v4);
    } else {
        std::memcpy(address6, from.s6_addr, sizeof address6);
        // ipv6 is only ever set here, not cleared in the other branch, so the caller passes it in
        // as false.
        ipv6 = true;
    }
}

void readSocketAddress(const void* name, std::size_t length, std::uint32_t& address, std::uint16_t& port, bool& ipv6,
    unsigned char (&address6)[16])
{
    // A null or too short name leaves AF_UNSPEC, which matches neither branch, and the outputs
    // stay untouched.
    sa_family_t family = AF_UNSPEC;
    if (name && length >= sizeof family)
        std::memcpy(&family, name, sizeof family);
    if (family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
        sockaddr_in6 from;
        std::memcpy(&from, name, sizeof from);
        port = ntohs(from.sin6_port);
        readIpv6Address(from.sin6_addr, address, ipv6, address6);
    } else if (family == AF_INET && length >= sizeof(sockaddr_in)) {
        sockaddr_in from;
        std::memcpy(&from, name, sizeof from);
        address = ntohl(from.sin_addr.s_addr);
        port = ntohs(from.sin_port);
    }
}

int bindSocket(int fd, bool ipv6, std::uint32_t local, int port)
{
    int result;
    if (ipv6) {
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        // The cast keeps the low 16 bits, so port should be 0 to 65535; 0 lets the kernel choose
        // one.
        address.sin6_port = htons(static_cast<std::uint16_t>(port));
        address.sin6_addr = in6addr_any;
        if (local != 0) {
            // Over the zeros of in6addr_any, these two bytes form the ::ffff: prefix. Such an
            // address binds only while IPV6_V6ONLY is off.
            address.sin6_addr.s6_addr[10] = 0xff;
            address.sin6_addr.s6_addr[11] = 0xff;
            const std::uint32_t v4 = htonl(local);
            std::memcpy(address.sin6_addr.s6_addr + 12, &v4, sizeof v4);
        }
        result = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } else {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(local);
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        result = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    }
    return result == 0 ? 0 : errno;
}

}  // namespace zentrel::net
