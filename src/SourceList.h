#pragma once
// Who may send commands to the control port: IPv4 addresses and prefixes (127.0.0.1, 10.0.0.0/8).

#include <cstdint>
#include <string>
#include <vector>

struct SourcePrefix {
    std::uint32_t address = 0;  // host byte order, the bits past the prefix cleared
    unsigned bits = 32;

    bool contains(std::uint32_t source) const
    {
        const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
        return (source & mask) == address;
    }
};

// Reads a comma-separated list of addresses and ADDR/BITS prefixes into out; false with the reason
// (which entry, why) when one is not either. An empty list is refused.
bool parseSourceList(const std::string& text, std::vector<SourcePrefix>& out, std::string& reason);

// Whether source is in list; an empty list allows every source.
bool sourceAllowed(const std::vector<SourcePrefix>& list, std::uint32_t source);
