#pragma once
// What the recorder says of a stream's files on standard error, without the "zentrel: " prefix.

#include <cstdint>
#include <string>

class ThreadedStream;

// "1 record", "3 records".
std::string counted(std::uint64_t n, const char* what);
// "closed PATH: N records, B bytes", with the raw capture's figures (and how many of its datagrams came late)
// and what is incomplete; after close.
std::string closedLine(const ThreadedStream& stream);
