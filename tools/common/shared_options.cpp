/*
 * Checks --port and --address values and prints the help or version text. A value joins the filter
 * only after it has passed, so a refused one leaves the filter unchanged, and an empty return
 * means success. Repeated options add up, since the filter takes a match with any entry.
 */
#include "shared_options.h"

#include <cstdio>
#include <string>
#include <utility>

#include "cli.h"
#include "OscPattern.h"

namespace zentrel::cli {

std::string addPort(dump::Filter& filter, const std::string& value)
{
    uint64_t p;
    if (!parseUint(value.c_str(), 65535, p))
        return "invalid port '" + escapeControlChars(value) + "'";
    filter.ports.push_back(uint32_t(p));
    return std::string();
}

std::string addPattern(dump::Filter& filter, const std::string& value)
{
    std::string why;
    // an OSC address begins with '/'; a pattern without one would match nothing
    if (value.empty() || value[0] != '/')
        return "invalid address pattern '" + escapeControlChars(value) + "': it must begin with '/'";
    oscwire::AddressPattern pattern;
    if (!oscwire::AddressPattern::compile(value, pattern, &why))
        return "invalid address pattern '" + escapeControlChars(value) + "': " + why;
    filter.patterns.push_back(std::move(pattern));
    return std::string();
}

int printEnding(const char* prog, Action action, const std::string& help)
{
    // The status is 0 even after a failed write: noteOutput keeps the error, and finishOutput
    // turns it into 1.
    if (action == Action::help)
        noteOutput(std::fputs(help.c_str(), stdout) != EOF);
    else
        noteOutput(std::printf("%s\n", versionLine(prog).c_str()) >= 0);
    return 0;
}

}  // namespace zentrel::cli
