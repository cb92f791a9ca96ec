#pragma once

#include <cstdint>
#include <vector>

// The distinct ports in 1-65535 of a recorder grid: streamer i, skeleton j on
// base + 100 * (i + 1) + j, for 0 <= i < streamers and 0 <= j <= skeletons.
class PortGrid {
public:
    // A grid with no port.
    PortGrid() = default;
    PortGrid(std::int32_t base, std::int32_t skeletons, std::int32_t streamers);
    // The ports of a list (--ports), each counted once.
    explicit PortGrid(const std::vector<std::uint16_t>& ports);

    bool contains(std::int64_t port) const { return port >= 1 && port <= maxPort && listed[port]; }
    // Ports in 1-65535 the grid lists, each counted once however often it is listed.
    std::uint64_t distinctPorts() const { return distinct; }

    static constexpr std::int64_t maxPort = 65535;

private:
    std::vector<bool> listed = std::vector<bool>(maxPort + 1);
    std::uint64_t distinct = 0;
};
