#pragma once
// One --forward target as the command line gives it: HOST:PORT or [ADDR]:PORT read,
// then its host looked up once, before anything is bound.

#include <netinet/in.h>

#include <cstdint>
#include <string>

struct ForwardTarget {
    std::string text;  // as written
    std::string host;  // without the brackets of an IPv6 address
    std::uint16_t port = 0;
    std::uint32_t address = 0;  // IPv4, host byte order; set by resolve
    bool ipv6 = false;          // [ADDR]:PORT
    in6_addr address6{};        // IPv6; set by resolve
    std::uint32_t scope = 0;    // of a link-local IPv6 address given with %ZONE

    // Reads HOST:PORT or [ADDR]:PORT, ADDR an IPv6 address (with %ZONE for a link-local one); empty
    // on success, else what follows the quoted text in the usage line (" is not HOST:PORT", ...).
    std::string parse(const std::string& value);
    // Looks HOST up as IPv4, or reads ADDR; false with the reason when it does not resolve.
    bool resolve(std::string& reason);
};
