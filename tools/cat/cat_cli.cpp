/*
 * Turns the arguments into a CommandLine through one option table, from which the help text is
 * made too. Each handler stores its value and returns an empty string, or the text of an error. A
 * handler sees one option at a time, so clashes are only noted in formats and maxBlobGiven, and
 * check judges the combinations.
 */
#include "cat_cli.h"

#include "cli.h"
#include "help.h"
#include "shared_options.h"
#include "time_range.h"

namespace zentrel::cat {

namespace {

// A later format overwrites an earlier one; the counter is what lets check notice that there were
// two.
template <Format format> std::string setFormat(CommandLine& line, const std::string&)
{
    line.options.format = format;
    ++line.formats;
    return std::string();
}

std::string addFile(CommandLine& line, const std::string& value)
{
    line.options.files.push_back(value);
    return std::string();
}

// Zero parses as a number but is refused, as nothing could be shown. Without the option the count
// stays at UINT64_MAX, in effect no limit.
std::string setCount(CommandLine& line, const std::string& value)
{
    if (!cli::parseUint(value.c_str(), UINT64_MAX, line.options.count) || line.options.count == 0)
        return "invalid count '" + cli::escapeControlChars(value) + "' (a number > 0)";
    return std::string();
}

// Parsing is limited to SIZE_MAX, so the cast to size_t cannot cut the number. The flag is needed
// because the default is itself a valid size and could not be told from one given.
std::string setMaxBlob(CommandLine& line, const std::string& value)
{
    uint64_t n;
    if (!cli::parseUint(value.c_str(), SIZE_MAX, n))
        return "invalid blob size '" + cli::escapeControlChars(value) + "' (bytes, 0 or more)";
    line.options.maxBlob = size_t(n);
    line.maxBlobGiven = true;
    return std::string();
}

constexpr int formatGroup = 1;

// Handed to timeRangeOptions as a template argument, to tell those shared rows where this tool
// keeps its range.
cli::TimeRange& rangeOf(CommandLine& line)
{
    return line.options.range;
}

// The shared rows for the time range and the endings are joined with this tool's own; addFile
// takes the arguments that are not options.
const cli::OptionTable<CommandLine> options({program, "FILE...", true, true, true},
    cli::joinRows<CommandLine>(
        {
            {0, "json", nullptr, "print JSON Lines", false, setFormat<Format::Json>, false, formatGroup},
            {0, "csv", nullptr, "print CSV", false, setFormat<Format::Csv>, false, formatGroup},
            {0, "oscdump", nullptr, "print liblo oscdump lines, for oscsendfile", false, setFormat<Format::Oscdump>,
                false, formatGroup},
            {0, "stats", nullptr,
                "per port: messages, first and last elapsed ms, mean\nrate, largest gap and the elapsed ms it starts "
                "from;\nper address: messages",
                false, setFormat<Format::Stats>, false, formatGroup},
            {0, "port", "P", "only messages recorded on port P (repeatable)", false,
                [](CommandLine& line, const std::string& value) { return cli::addPort(line.options.filter, value); },
                true},
            {0, "address", "PATTERN",
                "only messages whose address matches the OSC address\npattern (? * [abc] [a-z] [!a-z] {foo,bar}); "
                "repeatable,\nany match selects",
                false,
                [](CommandLine& line, const std::string& value) { return cli::addPattern(line.options.filter, value); },
                true},
        },
        cli::timeRangeOptions<CommandLine, rangeOf>(),
        {
            {'c', "count", "N", "stop after N messages shown (datagrams of a raw\ncapture), like tcpdump -c", false,
                setCount},
            {0, "max-blob", "N",
                "text output: show the first N bytes of a blob, then\n\"… (M bytes)\"; default 64 when standard "
                "output\nis "
                "a "
                "terminal, else all",
                false, setMaxBlob},
            {'f', "follow", nullptr,
                "after the end of the files, wait for more records\nlike tail -f; a cut last record is waited for; a "
                "file\ncut, written again or replaced by another (told by\nits inode, its size and its first and last "
                "bytes\nread) is read again from its start (\"file\ntruncated\"); a pipe ends when it is closed",
                false,
                [](CommandLine& line, const std::string&) {
                    line.options.follow = true;
                    return std::string();
                }},
        },
        cli::endingOptions<CommandLine>()),
    addFile);

// What the options cannot tell one by one.
std::string check(const CommandLine& line)
{
    // Only the first problem found is returned. With --json --csv the format reads Csv and formats
    // is 2, so the count is tested, not the format.
    if (line.formats > 1)
        return "choose one of --json, --csv, --stats, --oscdump";
    // Statistics are printed once a file has been read to its end, which a followed file may never
    // reach.
    if (line.options.follow && line.options.format == Format::Stats)
        return "--stats cannot be combined with --follow";
    if (line.maxBlobGiven && line.options.format != Format::Text)
        return "--max-blob applies to the text output only";
    if (const std::string why = line.options.range.check(); !why.empty())
        return why;
    if (line.options.files.empty())
        return "no dump file given";
    return std::string();
}

}  // namespace

CommandLine parseCommandLine(int argc, const char* const* argv)
{
    return cli::parseToolLine(options, program, argc, argv, check);
}

std::string helpText()
{
    return cli::toolHelpText(options, helpName, helpDescription, helpEnd);
}

}  // namespace zentrel::cat
