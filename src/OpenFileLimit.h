#pragma once

#include <cstdint>
#include <string>

// Raises the soft limit on open files to the hard limit: every data port holds
// descriptors, and a large grid needs more than the usual 1 024.
void raiseOpenFileLimit();

// Descriptors kept free beyond the sockets: the dump file, the raw capture and a margin.
constexpr std::uint64_t reservedDescriptors = 2 + 16;

// The line that refuses the start-up when dataPorts data sockets and otherSockets more, on top
// of the descriptors open now and the reserve, exceed the soft limit on open files; empty when
// they fit or there is no limit.
std::string openFileShortfall(std::uint64_t dataPorts, std::uint64_t otherSockets);
