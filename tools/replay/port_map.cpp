/*
 * Parses the values of --port-map and --to-port into a PortMap, returning an empty string on
 * success, else the reason, with the map left unchanged.
 */
#include "port_map.h"

#include "cli.h"
#include "OptionTable.h"

namespace zentrel::replay {

std::string addPortMapping(PortMap& map, const std::string& value)
{
    const size_t eq = value.find('=');
    uint64_t from, to;
    // Without the npos test first, eq + 1 would wrap to 0.
    if (eq == std::string::npos || !cli::parseUint(value.substr(0, eq).c_str(), 65535, from)
        || !cli::parseUint(value.substr(eq + 1).c_str(), 65535, to) || to == 0)
        return "invalid port mapping '" + cli::escapeControlChars(value) + "' (RECORDED=PORT, PORT 1 to 65535)";
    // destination() takes the first match, so a second mapping would have no effect.
    for (const auto& mapped : map.ports)
        if (mapped.first == from)
            return "port " + std::to_string(from) + " is mapped twice";
    map.ports.emplace_back(uint32_t(from), int(to));
    return std::string();
}

std::string setToPort(PortMap& map, const std::string& value)
{
    uint64_t p;
    // 0 would read as none in toPort.
    if (!cli::parseUint(value.c_str(), 65535, p) || p == 0)
        return "invalid port '" + cli::escapeControlChars(value) + "'";
    map.toPort = int(p);
    return std::string();
}

}  // namespace zentrel::replay
