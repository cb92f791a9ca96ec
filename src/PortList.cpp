/*
 * Turns the text of a port option into distinct ports. parsePortList cuts the text at its commas,
 * has parsePort check each end of an item and collects ports not yet seen in a local result, which
 * replaces the caller's vector only once the last item has passed.
 */
#include "PortList.h"

#include "ofLog.h"

#include <vector>

namespace {
constexpr std::uint32_t maxPort = 65535;

std::string quoted(const std::string& text)
{
    return "'" + ofEscapeControlChars(text) + "'";
}

// Digits only, in 1-65535; else the reason, naming the item the text is part of.
bool parsePort(const std::string& text, const std::string& item, std::uint32_t& port, std::string& error)
{
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
        error = quoted(item) + " is neither a port nor a range of ports";
        return false;
    }
    std::uint32_t value = 0;
    for (char c : text) {
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Stopping at the first value past maxPort keeps value from overflowing on a long run of
        // digits: it reaches 655359 at most. Leading zeros pass, so "00080" is 80.
        if (value > maxPort)
            break;
    }
    if (value < 1 || value > maxPort) {
        error = "port " + quoted(text) + " is outside 1-65535";
        return false;
    }
    port = value;
    return true;
}
}  // namespace

bool parsePortList(const std::string& text, std::vector<std::uint16_t>& ports, std::string& error)
{
    std::vector<bool> listed(maxPort + 1);
    std::vector<std::uint16_t> result;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        const std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (item.empty()) {
            error = quoted(text) + " has an empty item";
            return false;
        }
        const std::size_t dash = item.find('-');
        std::uint32_t low = 0;
        // Without a dash the whole item is the low end and high stays equal to it. In "1-2-3" the
        // high text is "2-3", which parsePort refuses.
        if (!parsePort(item.substr(0, dash), item, low, error))
            return false;
        std::uint32_t high = low;
        if (dash != std::string::npos && !parsePort(item.substr(dash + 1), item, high, error))
            return false;
        if (high < low) {
            error = "range " + quoted(item) + " runs backwards";
            return false;
        }
        // The counter is wider than a port: a 16-bit one would wrap to 0 after 65535 and never end
        // the loop.
        for (std::uint32_t port = low; port <= high; ++port) {
            // Skipped before the limit is tested, so a repeated port does not count towards it.
            if (listed[port])
                continue;
            if (result.size() == maxListedPorts) {
                error = "more than " + std::to_string(maxListedPorts) + " ports";
                return false;
            }
            listed[port] = true;
            result.push_back(static_cast<std::uint16_t>(port));
        }
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    ports = std::move(result);
    return true;
}
