/*
 * Parses a list of address prefixes and matches senders against it. parseEntry clears the bits
 * past each prefix, so a match only has to mask the source and compare. IPv4 entries are held as a
 * host-order integer and IPv6 ones as 16 bytes, and one matching entry is enough to admit a
 * source.
 */
#include "SourceList.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace {

// The BITS of ADDR/BITS: decimal, at most limit; none (no slash) is limit.
bool readBits(const std::string& entry, std::size_t slash, unsigned limit, unsigned& bits)
{
    bits = limit;
    if (slash == std::string::npos)
        return true;
    const std::string text = entry.substr(slash + 1);
    // The cap on digits keeps stoi in range; it also refuses "/008" for IPv4, while "/08" is read
    // as 8.
    const std::size_t digits = limit > 99 ? 3 : 2;
    if (text.empty() || text.size() > digits || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    bits = static_cast<unsigned>(std::stoi(text));
    return bits <= limit;
}

bool isIpv4Mapped(const unsigned char* a)
{
    static const unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(a, prefix, sizeof prefix) == 0;
}

std::uint32_t ipv4Mask(unsigned bits)
{
    // Shifting a 32-bit value by 32 is undefined, hence the separate case for 0. 8 bits give
    // 0xff000000.
    return bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
}

// One entry: an IPv4 or IPv6 address, with or without /BITS.
bool parseEntry(const std::string& entry, SourcePrefix& prefix)
{
    const std::size_t slash = entry.find('/');
    const std::string address = entry.substr(0, slash);
    if (address.empty())
        return false;
    if (address.find(':') == std::string::npos) {
        in_addr parsed{};
        if (::inet_pton(AF_INET, address.c_str(), &parsed) != 1 || !readBits(entry, slash, 32, prefix.bits))
            return false;
        prefix.address = ntohl(parsed.s_addr) & ipv4Mask(prefix.bits);
        return true;
    }
    in6_addr parsed{};
    if (::inet_pton(AF_INET6, address.c_str(), &parsed) != 1 || !readBits(entry, slash, 128, prefix.bits))
        return false;
    const unsigned char* bytes = parsed.s6_addr;
    if (isIpv4Mapped(bytes) && prefix.bits >= 96) {
        prefix.bits -= 96;
        prefix.address = (std::uint32_t{bytes[12]} << 24 | std::uint32_t{bytes[13]} << 16
                             | std::uint32_t{bytes[14]} << 8 | std::uint32_t{bytes[15]})
            & ipv4Mask(prefix.bits);
        return true;
    }
    prefix.ipv6 = true;
    for (unsigned i = 0; i < 16; ++i) {
        // The prefix bits that fall in byte i, 0 to 8. For /20, bytes 0 and 1 keep 8, byte 2 keeps
        // 4 (mask 0xf0 in its low byte) and the rest become 0.
        const unsigned kept = prefix.bits > i * 8 ? std::min(prefix.bits - i * 8, 8u) : 0;
        prefix.address6[i] = static_cast<unsigned char>(bytes[i] & (0xff00u >> kept));
    }
    return true;
}

}  // namespace

bool SourcePrefix::containsIpv6(const unsigned char* source) const
{
    if (!ipv6)
        return false;
    // Ends at the first byte wholly past the prefix, so /0 compares nothing and matches every IPv6
    // source.
    for (unsigned i = 0; i < 16 && bits > i * 8; ++i) {
        const unsigned kept = std::min(bits - i * 8, 8u);
        if ((source[i] & (0xff00u >> kept)) != address6[i])
            return false;
    }
    return true;
}

bool parseSourceList(const std::string& text, std::vector<SourcePrefix>& out, std::string& reason)
{
    std::vector<SourcePrefix> list;
    std::size_t begin = 0;
    while (true) {
        // With no comma left, npos becomes the text's size and marks the last entry. A trailing
        // comma leads to one more, empty entry, which parseEntry refuses.
        const std::size_t comma = std::min(text.find(',', begin), text.size());
        const std::string entry = text.substr(begin, comma - begin);
        SourcePrefix prefix;
        if (!parseEntry(entry, prefix)) {
            // The family is read from the text again, as parseEntry sets prefix.ipv6 only on
            // success. An empty entry is reported as IPv4.
            const bool ipv6 = entry.substr(0, entry.find('/')).find(':') != std::string::npos;
            reason = "'" + entry + "' is not an " + (ipv6 ? "IPv6" : "IPv4") + " address or ADDR/BITS prefix";
            return false;
        }
        list.push_back(prefix);
        if (comma == text.size())
            break;
        begin = comma + 1;
    }
    out = std::move(list);
    return true;
}

bool sourceAllowed(const std::vector<SourcePrefix>& list, std::uint32_t source)
{
    return list.empty()
        || std::any_of(list.begin(), list.end(), [source](const SourcePrefix& p) { return p.contains(source); });
}

bool sourceAllowedIpv6(const std::vector<SourcePrefix>& list, const unsigned char* source)
{
    // A list holding only IPv4 entries is not empty, so it admits no IPv6 source at all.
    return list.empty()
        || std::any_of(list.begin(), list.end(), [source](const SourcePrefix& p) { return p.containsIpv6(source); });
}
