// zentrel-cat's reading and printing of its files, once the command line is parsed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "dump_filter.h"
#include "time_range.h"

namespace zentrel::cat {

enum class Format { Text, Json, Csv, Stats, Oscdump };

struct Options {
    Format format = Format::Text;
    dump::Filter filter;
    bool follow = false;
    std::vector<std::string> files;
    cli::TimeRange range;         // --from --to --elapsed-from --elapsed-to
    uint64_t count = UINT64_MAX;  // -c: messages (datagrams of a capture) shown at most
    size_t maxBlob = SIZE_MAX;    // text: bytes of a blob shown
};

// Prints every file, following them with options.follow; diagnostics go to standard error
// as "program: FILE: reason". Returns the exit status; standard output is left open for
// cli::finishOutput. Stops early once a write to standard output has failed.
int printFiles(const char* program, const Options& options);

}  // namespace zentrel::cat
