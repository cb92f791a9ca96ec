// Where zentrel-replay sends a message recorded on a port: --to-port for every one, else
// --port-map for the ports it names, else the recorded port plus --port-offset.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace zentrel::replay {

struct PortMap {
    int toPort = 0;                               // 0: none
    std::vector<std::pair<uint32_t, int>> ports;  // recorded port, port sent to

    // The port to send to; may lie outside 1..65535 when the offset takes it there.
    int64_t destination(uint32_t recorded, int offset) const
    {
        if (toPort)
            return toPort;
        for (const auto& [from, to] : ports)
            if (from == recorded)
                return to;
        return int64_t(recorded) + offset;
    }
};

// --port-map A=B: adds it to map; returns why it is refused, or "".
std::string addPortMapping(PortMap& map, const std::string& value);
// --to-port P.
std::string setToPort(PortMap& map, const std::string& value);

}  // namespace zentrel::replay
