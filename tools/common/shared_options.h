// Command-line pieces that zentrel-cat and zentrel-replay share; each tool's
// option table (cli/OptionTable.h) lists its rows.
#pragma once

#include <string>

#include "dump_filter.h"
#include "OptionTable.h"

namespace zentrel::cli {

// --port P: adds P to filter; returns why it is refused, or "".
std::string addPort(dump::Filter& filter, const std::string& value);
// --address PATTERN: adds the pattern to filter; returns why it is refused, or "".
std::string addPattern(dump::Filter& filter, const std::string& value);

// Prints help (the whole --help text) or the version line for --help and --version on
// standard output; returns exit status 0. Standard output is the caller's to finish
// (cli::finishOutput).
int printEnding(const char* prog, Action action, const std::string& help);

}  // namespace zentrel::cli
