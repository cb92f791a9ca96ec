// zentrel-cat's command line, read into a struct before anything is opened.
#pragma once

#include <string>

#include "cat.h"
#include "OptionTable.h"

namespace zentrel::cat {

inline constexpr char program[] = "zentrel-cat";

struct CommandLine {
    cli::Action action = cli::Action::run;
    Options options;
    int formats = 0;  // format options given
    bool maxBlobGiven = false;
    // For usageError: the one line for standard error, without line end.
    std::string error;
};

// Reads argv[1..argc-1]; touches nothing. Options come from one table in cat_cli.cpp.
CommandLine parseCommandLine(int argc, const char* const* argv);

// The --help text.
std::string helpText();

}  // namespace zentrel::cat
