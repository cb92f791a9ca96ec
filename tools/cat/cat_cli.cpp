#include "cat_cli.h"

#include "help.h"
#include "shared_options.h"

namespace zentrel::cat {

namespace {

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

constexpr int formatGroup = 1;

const cli::OptionTable<CommandLine> options({program, "FILE...", true, true, true},
    {
        {0, "json", nullptr, "print JSON Lines", false, setFormat<Format::Json>, false, formatGroup},
        {0, "csv", nullptr, "print CSV", false, setFormat<Format::Csv>, false, formatGroup},
        {0, "oscdump", nullptr, "print liblo oscdump lines, for oscsendfile", false, setFormat<Format::Oscdump>, false,
            formatGroup},
        {0, "stats", nullptr,
            "per port: messages, first and last elapsed ms, mean\nrate, largest gap and the elapsed ms it starts "
            "from;\nper address: messages",
            false, setFormat<Format::Stats>, false, formatGroup},
        {0, "port", "P", "only messages recorded on port P (repeatable)", false,
            [](CommandLine& line, const std::string& value) { return cli::addPort(line.options.filter, value); }, true},
        {0, "address", "PATTERN",
            "only messages whose address matches the OSC address\npattern (? * [abc] [a-z] [!a-z] {foo,bar}); "
            "repeatable,\nany match selects",
            false,
            [](CommandLine& line, const std::string& value) { return cli::addPattern(line.options.filter, value); },
            true},
        {'f', "follow", nullptr,
            "after the end of the files, wait for more records\nlike tail -f; a cut last record is waited for; a "
            "file\ncut, written again or replaced by another (told by\nits inode, its size and its first and last "
            "bytes\nread) is read again from its start (\"file\ntruncated\"); a pipe ends when it is closed",
            false,
            [](CommandLine& line, const std::string&) {
                line.options.follow = true;
                return std::string();
            }},
        {'h', "help", nullptr, "print this help", true,
            [](CommandLine& line, const std::string&) { return endWith(line.action, cli::Action::help); }},
        {'V', "version", nullptr, "print the version", true,
            [](CommandLine& line, const std::string&) { return endWith(line.action, cli::Action::version); }},
    },
    addFile);

// What the options cannot tell one by one.
std::string check(const CommandLine& line)
{
    if (line.formats > 1)
        return "choose one of --json, --csv, --stats, --oscdump";
    if (line.options.follow && line.options.format == Format::Stats)
        return "--stats cannot be combined with --follow";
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
    return std::string(helpName) + "SYNOPSIS\n" + options.synopsis() + "\n" + helpDescription + "OPTIONS\n"
        + options.options() + "\n" + helpEnd;
}

}  // namespace zentrel::cat
