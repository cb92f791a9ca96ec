// Command-line pieces that zentrel-cat and zentrel-replay share; each tool's
// option table (cli/OptionTable.h) lists its rows.
#pragma once

#include <string>

#include "dump_filter.h"
#include "OptionTable.h"
#include "time_range.h"

#include <vector>

namespace zentrel::cli {

// --port P: adds P to filter; returns why it is refused, or "".
std::string addPort(dump::Filter& filter, const std::string& value);
// --address PATTERN: adds the pattern to filter; returns why it is refused, or "".
std::string addPattern(dump::Filter& filter, const std::string& value);

// Prints help (the whole --help text) or the version line for --help and --version on
// standard output; returns exit status 0. Standard output is the caller's to finish
// (cli::finishOutput).
int printEnding(const char* prog, Action action, const std::string& help);

// The rows of --from, --to, --elapsed-from and --elapsed-to, for settings S whose range rangeOf gives.
template <class S, TimeRange& (*rangeOf)(S&)> std::vector<Option<S>> timeRangeOptions()
{
    return {
        {0, "from", "T", fromHelp, false,
            [](S& s, const std::string& value) { return parseTimeBound(value, rangeOf(s).from); }},
        {0, "to", "T", toHelp, false,
            [](S& s, const std::string& value) { return parseTimeBound(value, rangeOf(s).to); }},
        {0, "elapsed-from", "MS", elapsedFromHelp, false,
            [](S& s, const std::string& value) { return parseElapsedMs(value, rangeOf(s).elapsedFromMs); }},
        {0, "elapsed-to", "MS", elapsedToHelp, false,
            [](S& s, const std::string& value) { return parseElapsedMs(value, rangeOf(s).elapsedToMs); }},
    };
}

// The rows of -h/--help and -V/--version, last in each tool's table.
template <class S> std::vector<Option<S>> endingOptions()
{
    return {
        {'h', "help", nullptr, "print this help", true,
            [](S& s, const std::string&) { return endWith(s.action, Action::help); }},
        {'V', "version", nullptr, "print the version", true,
            [](S& s, const std::string&) { return endWith(s.action, Action::version); }},
    };
}

// first, then middle, then last, then ending: a tool's rows with shared ones in their place.
template <class S>
std::vector<Option<S>> joinRows(std::vector<Option<S>> first, std::vector<Option<S>> middle,
    std::vector<Option<S>> last, std::vector<Option<S>> ending)
{
    for (const std::vector<Option<S>>* part : {&middle, &last, &ending})
        first.insert(first.end(), part->begin(), part->end());
    return first;
}

// A tool's --help text: its name, the table's synopsis, its description, the table's options, its end.
template <class S>
std::string toolHelpText(const OptionTable<S>& table, const char* name, const char* description, const char* end)
{
    return std::string(name) + "SYNOPSIS\n" + table.synopsis() + "\n" + description + "OPTIONS\n" + table.options()
        + "\n" + end;
}

}  // namespace zentrel::cli
