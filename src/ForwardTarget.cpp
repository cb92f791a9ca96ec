/*
 * parse splits and checks the text without a lookup; resolve then turns the stored host into an
 * address, so it needs a parse that returned an empty string. An error from parse is worded to
 * follow the value it refers to. A failed parse may already have changed text and host.
 */
#include "ForwardTarget.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

std::string ForwardTarget::parse(const std::string& value)
{
    text = value;
    const bool bracketed = !value.empty() && value[0] == '[';
    const std::size_t close = bracketed ? value.find(']') : std::string::npos;
    // In [::1]:9000 the bracket closes at 4, so the colon is expected at 5. Without brackets the
    // last colon splits, and a host still holding one is refused below.
    const std::size_t colon = bracketed ? (close == std::string::npos ? close : close + 1) : value.rfind(':');
    if (colon == std::string::npos || colon >= value.size() || value[colon] != ':')
        return " is not HOST:PORT";
    host = bracketed ? value.substr(1, close - 1) : value.substr(0, colon);
    if (host.empty() || (!bracketed && host.find(':') != std::string::npos))
        return " is not HOST:PORT";
    const std::string digits = value.substr(colon + 1);
    // Five digits at most keep stoul from throwing; anything not decimal becomes 0 and fails the
    // range check.
    const bool decimal
        = !digits.empty() && digits.size() <= 5 && digits.find_first_not_of("0123456789") == std::string::npos;
    const unsigned long number = decimal ? std::stoul(digits) : 0;
    if (number < 1 || number > 65535)
        return ": the port is not 1-65535";
    in6_addr probe{};
    // inet_pton accepts no %interface suffix, so it is cut off here only; host keeps it for
    // resolve, where it yields the scope.
    if (bracketed && ::inet_pton(AF_INET6, host.substr(0, host.find('%')).c_str(), &probe) != 1)
        return ": the address in brackets is not an IPv6 address";
    if (bracketed && IN6_IS_ADDR_LINKLOCAL(&probe) && host.find('%') == std::string::npos)
        return ": a link-local address needs its interface, as in [fe80::1%eth0]";
    ipv6 = bracketed;
    port = static_cast<std::uint16_t>(number);
    return std::string();
}

bool ForwardTarget::resolve(std::string& reason)
{
    // A name is looked up as IPv4 only: the address it has always forwarded to.
    addrinfo hints{};
    hints.ai_family = ipv6 ? AF_INET6 : AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = ipv6 ? AI_NUMERICHOST : 0;
    addrinfo* found = nullptr;
    const int status = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (status != 0 || !found) {
        // EAI_SYSTEM means that the actual reason is in errno.
        reason = status == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(status);
        return false;
    }
    if (ipv6) {
        const auto* six = reinterpret_cast<const sockaddr_in6*>(found->ai_addr);
        address6 = six->sin6_addr;
        scope = six->sin6_scope_id;
    } else {
        address = ntohl(reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr);
    }
    ::freeaddrinfo(found);
    return true;
}
