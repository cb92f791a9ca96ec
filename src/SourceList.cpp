#include "SourceList.h"

#include <arpa/inet.h>

#include <algorithm>

bool parseSourceList(const std::string& text, std::vector<SourcePrefix>& out, std::string& reason)
{
    std::vector<SourcePrefix> list;
    std::size_t begin = 0;
    while (true) {
        const std::size_t comma = std::min(text.find(',', begin), text.size());
        const std::string entry = text.substr(begin, comma - begin);
        const std::size_t slash = entry.find('/');
        const std::string address = entry.substr(0, slash);
        SourcePrefix prefix;
        in_addr parsed{};
        bool good = !address.empty() && ::inet_pton(AF_INET, address.c_str(), &parsed) == 1;
        if (good && slash != std::string::npos) {
            const std::string bits = entry.substr(slash + 1);
            good = !bits.empty() && bits.size() <= 2 && bits.find_first_not_of("0123456789") == std::string::npos
                && std::stoi(bits) <= 32;
            if (good)
                prefix.bits = static_cast<unsigned>(std::stoi(bits));
        }
        if (!good) {
            reason = "'" + entry + "' is not an IPv4 address or ADDR/BITS prefix";
            return false;
        }
        prefix.address = ntohl(parsed.s_addr);
        prefix.address &= prefix.bits == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix.bits);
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
