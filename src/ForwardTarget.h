#pragma once
// One --forward target as the command line gives it: HOST:PORT read, then its
// host looked up once, before anything is bound.

#include <cstdint>
#include <string>

struct ForwardTarget {
    std::string text;  // as written
    std::string host;
    std::uint16_t port = 0;
    std::uint32_t address = 0;  // IPv4, host byte order; set by resolve

    // Reads HOST:PORT or [ADDR]:PORT; empty on success, else what follows the quoted text in the
    // usage line (" is not HOST:PORT", ": the port is not 1-65535", ...). IPv6 is refused for now.
    std::string parse(const std::string& value);
    // Looks the host up as IPv4; false with the reason when it does not resolve.
    bool resolve(std::string& reason);
};
