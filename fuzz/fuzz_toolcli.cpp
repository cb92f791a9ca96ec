// The command lines of zentrel-cat and zentrel-replay, and the value parsers
// behind their options: the number readers of tools/common/cli and the address
// patterns of --address. The parsers touch nothing, so they run over any input;
// each result must be one consistent command line (an error only with
// usageError, one line in the usage shape; a line to run only with what the
// program needs), and the same arguments must give the same result.
// Input: a selector byte, then NUL-separated fields: number, pattern, address;
// all the fields are also the arguments of both tools.

#include "cat_cli.h"
#include "cli.h"
#include "OscPattern.h"
#include "replay_cli.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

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

// The error line's shape, and nothing else set alongside an error.
void checkError(const char* program, zentrel::cli::Action action, const std::string& error)
{
    const bool failed = action == zentrel::cli::Action::usageError;
    if (failed != !error.empty())
        std::abort();
    if (!failed)
        return;
    const std::string start = std::string(program) + ": ";
    const std::string end = std::string("; see '") + program + " --help'";
    if (error.rfind(start, 0) != 0 || error.size() < start.size() + end.size()
        || error.compare(error.size() - end.size(), end.size(), end) != 0)
        std::abort();
    for (char c : error)
        if (static_cast<unsigned char>(c) < 0x20)
            std::abort();
}

void commandLines(const std::vector<std::string>& args)
{
    std::vector<const char*> argv{"tool"};
    for (const std::string& a : args)
        argv.push_back(a.c_str());
    argv.push_back(nullptr);
    const int argc = static_cast<int>(argv.size()) - 1;
    using zentrel::cli::Action;

    const cat::CommandLine c = cat::parseCommandLine(argc, argv.data());
    checkError(cat::program, c.action, c.error);
    if (c.action == Action::run
        && (c.formats > 1 || c.options.files.empty() || (c.options.follow && c.options.format == cat::Format::Stats)))
        std::abort();
    const cat::CommandLine c2 = cat::parseCommandLine(argc, argv.data());
    if (c2.action != c.action || c2.error != c.error || c2.options.files != c.options.files
        || c2.options.filter.ports != c.options.filter.ports || c2.options.filter.patterns != c.options.filter.patterns)
        std::abort();

    const replay::CommandLine r = replay::parseCommandLine(argc, argv.data());
    checkError(replay::program, r.action, r.error);
    if (r.action == Action::run
        && (r.files.empty() || (r.speedGiven && r.opt.asap) || (r.loopGapGiven && !r.opt.loop) || r.opt.speed <= 0
            || !r.opt.range.check().empty()))
        std::abort();
    const replay::CommandLine r2 = replay::parseCommandLine(argc, argv.data());
    if (r2.action != r.action || r2.error != r.error || r2.files != r.files || r2.host != r.host
        || r2.opt.portOffset != r.opt.portOffset || r2.opt.range.from.ns != r.opt.range.from.ns
        || r2.opt.range.to.ns != r.opt.range.to.ns || r2.opt.range.from.kind != r.opt.range.from.kind
        || r2.opt.range.to.kind != r.opt.range.to.kind || r2.opt.remap.toPort != r.opt.remap.toPort
        || r2.opt.remap.ports != r.opt.remap.ports)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1 || size > 4096)
        return 0;
    std::vector<std::string> fields(1);
    for (std::size_t i = 1; i < size; ++i) {
        if (data[i] == 0)
            fields.emplace_back();
        else
            fields.back() += static_cast<char>(data[i]);
    }
    if (size > 1)
        commandLines(fields);
    fields.resize(std::max<std::size_t>(fields.size(), 3));
    numbers(data[0], fields[0]);
    patterns(fields[1], fields[2]);
    return 0;
}
