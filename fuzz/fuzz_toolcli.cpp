// The value parsers behind the options of zentrel-cat and zentrel-replay: the
// number readers of tools/common/cli and the address patterns of --address.
// The options themselves are read by getopt_long in each tool's main(), which
// prints and ends the program; these are the functions it calls on each value.
// Input: a selector byte, then NUL-separated fields: number, pattern, address.

#include "cli.h"
#include "OscPattern.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

using namespace zentrel;

namespace {

bool plain(const std::string& address)
{
    return address.find_first_of("?*[]{},!") == std::string::npos;
}

void numbers(unsigned selector, const std::string& text)
{
    static const uint64_t maxima[] = {0, 1, 65535, 86400000, UINT64_MAX};
    const uint64_t max = maxima[selector % 5];
    uint64_t u = 12345;
    if (cli::parseUint(text.c_str(), max, u)) {
        std::size_t start = text.find_first_not_of('0');
        const std::string digits = start == std::string::npos ? "0" : text.substr(start);
        if (u > max || std::to_string(u) != digits)
            std::abort();
    }
    static const int64_t ranges[][2] = {{-65535, 65535}, {INT64_MIN, INT64_MAX}, {0, 0}};
    const int64_t* range = ranges[selector % 3];
    int64_t i = 0;
    if (cli::parseInt(text.c_str(), range[0], range[1], i) && (i < range[0] || i > range[1]))
        std::abort();
    double d = 0;
    if (cli::parseDouble(text.c_str(), d) && !std::isfinite(d))
        std::abort();
}

void patterns(const std::string& pattern, const std::string& address)
{
    std::string why;
    oscwire::AddressPattern compiled;
    const bool valid = oscwire::AddressPattern::compile(pattern, compiled, &why);
    if (valid != why.empty())
        std::abort();
    if (!valid)
        return;
    compiled.matches(address);
    // A pattern without wildcards matches exactly itself.
    if (plain(pattern) && !compiled.matches(pattern))
        std::abort();
    if (plain(pattern) && plain(address) && compiled.matches(address) != (pattern == address))
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1 || size > 4096)
        return 0;
    std::string fields[3];
    std::size_t f = 0;
    for (std::size_t i = 1; i < size && f < 3; ++i) {
        if (data[i] == 0)
            ++f;
        else
            fields[f] += static_cast<char>(data[i]);
    }
    numbers(data[0], fields[0]);
    patterns(fields[1], fields[2]);
    return 0;
}
