// Command-line options that zentrel-cat and zentrel-replay share.
#pragma once

#include <optional>

#include "dump_filter.h"

namespace zentrel::cli {

// getopt_long codes of --port and --address; each tool's own codes start at 1000.
enum SharedOption { portOption = 900, addressOption };

// Takes getopt_long's result c when it is none of the tool's own options:
// --port and --address go into filter (nothing is returned), -h and -V print
// help or the version, and a missing value or an unknown option is a usage
// error. Returns the exit status when the program is to end; standard output is the
// caller's to finish (cli::finishOutput).
std::optional<int> sharedOption(const char* prog, const char* help, int c, char** argv, dump::Filter& filter);

}  // namespace zentrel::cli
