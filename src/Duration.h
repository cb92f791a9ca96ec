#pragma once
// Durations as the command line writes them: whole seconds, plain or with an
// s, m or h suffix.

#include <cstdint>
#include <string>

// "90", "90s", "15m", "1h" (suffix in either case); false for anything else, zero, or more
// than 2^32 - 1 seconds, leaving seconds as it was.
bool parseDuration(const std::string& text, std::uint64_t& seconds);
