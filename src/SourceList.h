#pragma once
// Who may send commands to the control port: IPv4 and IPv6 addresses and prefixes (127.0.0.1,
// 10.0.0.0/8, ::1, 2001:db8::/32). An IPv4 sender matches IPv4 entries only, an IPv6 sender IPv6
// entries only; an IPv4-mapped entry (::ffff:a.b.c.d, with /96 to /128) is taken as the IPv4 one,
// since a dual-stack socket reports those senders as IPv4.

#include <cstdint>
#include <string>
#include <vector>

struct SourcePrefix {
    bool ipv6 = false;
    std::uint32_t address = 0;        // IPv4, host byte order, the bits past the prefix cleared
    unsigned char address6[16] = {};  // IPv6, network byte order, the bits past the prefix cleared
    unsigned bits = 32;               // up to 32 for IPv4, 128 for IPv6

    bool contains(std::uint32_t source) const
    {
        if (ipv6)
            return false;
        const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
        return (source & mask) == address;
    }
    bool containsIpv6(const unsigned char* source) const;
};

// Reads a comma-separated list of addresses and ADDR/BITS prefixes into out; false with the reason
// (which entry, why) when one is not either. An empty list is refused.
bool parseSourceList(const std::string& text, std::vector<SourcePrefix>& out, std::string& reason);

// Whether the IPv4 source is in list; an empty list allows every source.
bool sourceAllowed(const std::vector<SourcePrefix>& list, std::uint32_t source);
// Whether the IPv6 source (16 bytes, network order) is in list; an empty list allows every source.
bool sourceAllowedIpv6(const std::vector<SourcePrefix>& list, const unsigned char* source);
