#pragma once
// Sizes in bytes as the command line and the settings write them: a plain
// number of bytes, or one with a K, M or G suffix (powers of 1024).

#include <cstdint>
#include <string>

// "4096", "64K", "256M", "2G" (suffix in either case); false for anything else, zero, or
// more than 2^64 - 1 bytes, leaving bytes as it was.
bool parseByteSize(const std::string& text, std::uint64_t& bytes);
// The largest unit that divides bytes whole: "256 MiB", "64 KiB", "1000 bytes".
std::string byteSizeText(std::uint64_t bytes);
