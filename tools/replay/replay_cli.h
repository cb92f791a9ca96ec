// zentrel-replay's command line, read into a struct before anything is opened or sent.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "OptionTable.h"
#include "replay.h"

namespace zentrel::replay {

inline constexpr char program[] = "zentrel-replay";

struct CommandLine {
    cli::Action action = cli::Action::run;
    Options opt;
    // --host as given; looked up (resolveHost) by the program, not by the parser.
    std::optional<std::string> host;
    // --multicast GROUP as given, in place of --host; --ttl N sets opt.ttl.
    std::optional<std::string> multicast;
    bool timing = false, dryRun = false, speedGiven = false, loopGapGiven = false, framingGiven = false;
    std::vector<std::string> files;
    // For usageError: the one line for standard error, without line end.
    std::string error;
};

// Reads argv[1..argc-1]; touches nothing. Options come from one table in replay_cli.cpp.
CommandLine parseCommandLine(int argc, const char* const* argv);

// The --help text.
std::string helpText();

}  // namespace zentrel::replay
