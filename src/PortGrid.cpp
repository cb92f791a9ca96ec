#include "PortGrid.h"

#include <algorithm>

PortGrid::PortGrid(std::int32_t base, std::int32_t skeletons, std::int32_t streamers)
{
    if (skeletons < 0 || streamers <= 0)
        return;
    // Streamer i covers [base + 100 * (i + 1), that + skeletons]: both ends grow with i, so
    // the union is marked one port at a time from where the previous streamer stopped.
    const std::int64_t width = skeletons;
    std::int64_t first = 0;
    const std::int64_t belowOne = 1 - width - base - 100;  // streamer i reaches port 1 once 100 * i >= this
    if (belowOne > 0)
        first = (belowOne + 99) / 100;
    std::int64_t markedTo = 0;
    for (std::int64_t i = first; i < streamers; ++i) {
        const std::int64_t low = std::int64_t{base} + 100 * (i + 1);
        if (low > maxPort)
            break;
        const std::int64_t high = std::min(low + width, maxPort);
        for (std::int64_t port = std::max({low, markedTo + 1, std::int64_t{1}}); port <= high; ++port) {
            listed[static_cast<std::size_t>(port)] = true;
            ++distinct;
        }
        markedTo = std::max(markedTo, high);
    }
}

PortGrid::PortGrid(const std::vector<std::uint16_t>& ports)
{
    for (std::uint16_t port : ports) {
        if (port == 0 || listed[port])
            continue;
        listed[port] = true;
        ++distinct;
    }
}
