#pragma once
// The ports of --ports: "9000" or "9000,47100-47102", ports and inclusive ranges
// separated by commas.

#include <cstdint>
#include <string>
#include <vector>

// At most this many distinct ports.
constexpr std::size_t maxListedPorts = 1000;

// Each port once, in the order first listed. False, ports untouched, with the reason in error
// ("'x' is not a port", ...; the text quoted escaped) for an item that is not a port in 1-65535
// or a range of them from low to high, an empty item, or more than maxListedPorts ports.
bool parsePortList(const std::string& text, std::vector<std::uint16_t>& ports, std::string& error);
