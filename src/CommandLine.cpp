#include "CommandLine.h"

#include "ByteSize.h"
#include "OscAddressPattern.h"
#include "ofLog.h"
#include "ofUtils.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>

#ifndef ZENTREL_VERSION
#define ZENTREL_VERSION "unknown"
#endif
#ifndef ZENTREL_INSTALL_BINDIR
#define ZENTREL_INSTALL_BINDIR "/usr/local/bin"
#endif

namespace fs = std::filesystem;

namespace {

// One row per option: parsing, the synopsis and the option list of --help all read this table.
struct Option {
    char shortName;         // 0: long form only
    const char* longName;   // without the leading "--"
    const char* valueName;  // null: takes no value
    const char* help;       // one or more lines, separated by line feeds
    bool endsAtOnce;        // prints something and exits instead of running
    void (*apply)(CommandLine& line, const std::string& value);
};

void setAction(CommandLine& line, CommandLine::Action action)
{
    if (line.action == CommandLine::Action::run)
        line.action = action;
}

std::string hint(const std::string& message);

void usageError(CommandLine& line, const std::string& message)
{
    line.action = CommandLine::Action::usageError;
    line.error = hint(message);
}

void addFilter(CommandLine& line, const std::string& pattern)
{
    std::string why;
    // Every OSC address starts with '/': a pattern that does not would leave the recording empty.
    if (pattern[0] != '/')
        why = "it does not start with '/'";
    if (!why.empty() || !ofxOsc::validPattern(pattern, &why))
        return usageError(
            line, "option '--filter': '" + ofEscapeControlChars(pattern) + "' is not an address pattern: " + why);
    line.filters.push_back(pattern);
}

// HOST:PORT or [ADDR]:PORT; the host is resolved later.
void addForward(CommandLine& line, const std::string& value)
{
    ForwardTarget target;
    const std::string problem = target.parse(value);
    if (!problem.empty())
        return usageError(line, "option '--forward': '" + ofEscapeControlChars(value) + "'" + problem);
    line.forwards.push_back(target);
}

const Option options[] = {
    {0, "data", "DIR",
        "data folder: configuration.xml is read from DIR and\nrecordings are written there (created if missing)", false,
        [](CommandLine& line, const std::string& value) { line.dataFolder = value; }},
    {0, "raw", nullptr,
        "also write every datagram as received, with its kernel\nreceive time, into a .pcap file beside each dump file",
        false, [](CommandLine& line, const std::string&) { line.raw = true; }},
    {0, "buffer-limit", "SIZE",
        "memory for datagrams on their way to the files:\nbytes, or a number with K, M or G (powers of 1024);\n"
        "default 256M; past it whole datagrams are dropped\nand counted as lost",
        false,
        [](CommandLine& line, const std::string& value) {
            if (!parseByteSize(value, line.bufferLimit)) {
                line.action = CommandLine::Action::usageError;
                line.error = hint("option '--buffer-limit': '" + value + "' is not a size");
            }
        }},
    {0, "filter", "PATTERN",
        "record only messages whose address matches the OSC\naddress pattern (? * [a-z] [!a-z] {a,b}); repeat it\n"
        "to record what matches any; the others are counted\nas filtered. The raw capture still holds every\n"
        "datagram: it keeps datagrams, not messages",
        false, addFilter},
    {0, "forward", "HOST:PORT",
        "send every datagram of the data ports on, unchanged,\nto HOST:PORT, whether or not a recording is open;\n"
        "repeat it for more targets. HOST is an IPv4 address\nor a name, resolved once at start-up. Sends never\n"
        "wait: what cannot go at once is dropped and counted\nin a summary line per target at exit",
        false, addForward},
    {'h', "help", nullptr, "print this help and exit", true,
        [](CommandLine& line, const std::string&) { setAction(line, CommandLine::Action::help); }},
    {'V', "version", nullptr, "print the version and exit", true,
        [](CommandLine& line, const std::string&) { setAction(line, CommandLine::Action::version); }},
};

const Option* findLong(const std::string& name)
{
    for (const Option& option : options)
        if (name == option.longName)
            return &option;
    return nullptr;
}

const Option* findShort(char name)
{
    for (const Option& option : options)
        if (option.shortName && option.shortName == name)
            return &option;
    return nullptr;
}

std::string hint(const std::string& message)
{
    return "zentrel: " + message + "; see 'zentrel --help'";
}

std::string synopsisSection()
{
    std::string running = "    zentrel";
    std::string ending = "    zentrel ";
    for (const Option& option : options) {
        std::string form = std::string("--") + option.longName;
        if (option.endsAtOnce) {
            ending += (ending.back() == ' ' ? "" : " | ") + form;
        } else {
            const std::string part = " [" + form + (option.valueName ? std::string(" ") + option.valueName : "") + "]";
            // Lines of the 80-column manual: more options go on below, under the first.
            const std::size_t lineStart = running.rfind('\n') + 1;
            if (running.size() - lineStart + part.size() > 78)
                running += "\n           ";
            running += part;
        }
    }
    return running + "\n" + ending + "\n";
}

std::string optionsSection()
{
    constexpr std::size_t column = 24;
    std::string text;
    for (const Option& option : options) {
        std::string names = "    ";
        if (option.shortName)
            names += std::string("-") + option.shortName + ", ";
        names += std::string("--") + option.longName;
        if (option.valueName)
            names += std::string(" ") + option.valueName;
        names += names.size() + 2 <= column ? std::string(column - names.size(), ' ') : "\n" + std::string(column, ' ');
        text += names;
        for (const char* c = option.help; *c; ++c) {
            text += *c;
            if (*c == '\n')
                text += std::string(column, ' ');
        }
        text += '\n';
    }
    return text;
}

}  // namespace

CommandLine parseCommandLine(int argc, const char* const* argv)
{
    CommandLine line;
    auto fail = [&line](const std::string& message) {
        line.action = CommandLine::Action::usageError;
        line.error = hint(message);
        return line;
    };
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (optionsEnded || arg.size() < 2 || arg[0] != '-')
            return fail("unexpected argument '" + ofEscapeControlChars(arg) + "'");
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        const Option* option = nullptr;
        std::string name = arg;
        bool inlineValue = false;
        std::string value;
        if (arg[1] == '-') {
            std::size_t equals = arg.find('=');
            if (equals != std::string::npos) {
                name = arg.substr(0, equals);
                value = arg.substr(equals + 1);
                inlineValue = true;
            }
            option = findLong(name.substr(2));
        } else if (arg.size() == 2) {
            option = findShort(arg[1]);
        }
        if (!option)
            return fail("unknown option '" + ofEscapeControlChars(name) + "'");
        if (!option->valueName) {
            if (inlineValue)
                return fail("option '" + ofEscapeControlChars(name) + "' takes no value");
        } else if (!inlineValue) {
            // A following option is a forgotten value, not a folder named like an option.
            if (i + 1 >= argc || argv[i + 1][0] == '-' || argv[i + 1][0] == '\0')
                return fail("option '" + ofEscapeControlChars(name) + "' needs a value");
            value = argv[++i];
        } else if (value.empty()) {
            return fail("option '" + ofEscapeControlChars(name) + "' needs a value");
        }
        option->apply(line, value);
        if (line.action == CommandLine::Action::usageError)
            return line;
    }
    return line;
}

bool resolveForwardTargets(std::vector<ForwardTarget>& targets, std::string& error)
{
    for (ForwardTarget& target : targets) {
        std::string reason;
        if (!target.resolve(reason)) {
            error = hint("option '--forward': '" + ofEscapeControlChars(target.text) + "': cannot resolve "
                + ofEscapeControlChars(target.host) + ": " + reason);
            return false;
        }
    }
    return true;
}

std::string versionText()
{
    return std::string("zentrel ") + ZENTREL_VERSION;
}

std::string usageText()
{
    return "NAME\n"
           "    zentrel - record Open Sound Control traffic on a grid of UDP ports\n"
           "\n"
           "SYNOPSIS\n"
        + synopsisSection()
        + "\n"
          "DESCRIPTION\n"
          "    Listens on a grid of UDP ports and writes one record per received OSC\n"
          "    message (bundles are opened, nested ones too) into a dump file in the\n"
          "    data folder. A small window shows the control port, the file being\n"
          "    written and a message counter per port; without a display it runs the\n"
          "    same way without the window. Standard error tells the mode at start-up\n"
          "    and each recording's file when it starts and when it is closed.\n"
          "\n"
          "MODES\n"
          "    The mode is fixed at start-up by the data folder's configuration.xml.\n"
          "\n"
          "    no configuration file\n"
          "        the built-in grid is recorded at once, until the program ends:\n"
          "        ports 25100-25106, 25200-25206, 25300-25306 and 25400-25406\n"
          "    control > 0\n"
          "        nothing is recorded until /START arrives on the control port;\n"
          "        /STOP closes the file, every /START opens a new one\n"
          "    control <= 0\n"
          "        the ports are listened on, nothing is ever recorded\n"
          "\n"
          "OPTIONS\n"
        + optionsSection()
        + "\n"
          "FILTER AND FORWARD\n"
          "    --filter keeps out of the dump the messages whose address matches none\n"
          "    of the patterns, while a recording is open; the summary then ends each\n"
          "    line with filtered F, a count of messages (every other figure counts\n"
          "    datagrams). A datagram whose messages were all filtered counts as\n"
          "    recorded, with or without raw capture: it is neither rejected nor lost,\n"
          "    so received = recorded + rejected + lost holds for datagrams.\n"
          "\n"
          "    --forward sends each datagram as it came off the wire, also malformed\n"
          "    or filtered ones, through a connected UDP socket per target, before it\n"
          "    is recorded. A closed target port is reported by the kernel on a later\n"
          "    send (refused; that datagram is sent again). At exit, after the\n"
          "    capture summary, one line per target:\n"
          "        zentrel: forward HOST:PORT: sent N, refused R, dropped D\n"
          "    followed by \", too long T\" for datagrams over 65507 bytes, which UDP\n"
          "    cannot carry. [ADDR]:PORT (IPv6) is refused for now, and so is a data\n"
          "    port of the recorder itself on this machine.\n"
          "\n"
          "FILES\n"
          "    DIR/configuration.xml\n"
          "        the settings: elements control, dataport, skeletonnum,\n"
          "        streamersnum, raw and bufferlimit below the root zentrel, each\n"
          "        with a value attribute; raw 1 is --raw, bufferlimit a SIZE as\n"
          "        --buffer-limit takes\n"
          "    DIR/out_YYYYMMDDHHMMSS.oscdump\n"
          "        one recording, named after the local time it started\n"
          "    DIR/out_YYYYMMDDHHMMSS.pcap\n"
          "        with raw capture, every datagram of that recording as received\n"
          "        (pcap, nanosecond times; tcpdump -r and Wireshark read it)\n"
          "\n"
          "    Without --data, DIR is data/ beside the executable; an installed\n"
          "    zentrel uses $XDG_DATA_HOME/zentrel (default ~/.local/share/zentrel).\n"
          "\n"
          "SIGNALS\n"
          "    SIGINT, SIGTERM, SIGHUP\n"
          "        end the program in order, like Escape or closing the window: every\n"
          "        message received so far is written, the file is closed, the closed\n"
          "        line and the summary are printed, and the exit status is that of\n"
          "        any orderly end; during start-up, once the ports are set up. So a\n"
          "        recording is kept whole when its terminal or ssh connection is lost\n"
          "        (SIGHUP); started under nohup, which ignores SIGHUP, it records on\n"
          "    SIGUSR1, SIGUSR2\n"
          "        ignored\n"
          "\n"
          "EXIT STATUS\n"
          "    0  ended normally, or --help or --version\n"
          "    1  a dump or raw capture file could not be created or written, or\n"
          "       was deleted while recording, or a thread or receive buffers\n"
          "       could not be had (after the usual orderly end), the help or\n"
          "       version could not be written, no data folder could be chosen,\n"
          "       the control port is also a data port, or the limit on open\n"
          "       files (ulimit -n) cannot hold the grid, or a --forward target\n"
          "       cannot be had or is one of its own data ports; in the last three\n"
          "       cases nothing was bound or written\n"
          "    2  usage error, also a --forward HOST that does not resolve to an\n"
          "       IPv4 address; nothing was bound or written\n";
}

bool runsInstalled(const std::string& executableDir, const std::string& installedBinDir)
{
    std::error_code ec;
    fs::path exe = fs::weakly_canonical(executableDir, ec);
    if (ec)
        return false;
    fs::path bin = fs::weakly_canonical(installedBinDir, ec);
    if (ec)
        return false;
    // Trailing slashes leave an empty last element; compare without them.
    auto trimmed = [](fs::path p) { return p.has_filename() ? p : p.parent_path(); };
    return trimmed(exe) == trimmed(bin);
}

std::string installedDataFolder(const char* xdgDataHome, const char* home)
{
    // Relative values of XDG_DATA_HOME are ignored, as the XDG base directory rules ask.
    if (xdgDataHome && xdgDataHome[0] == '/')
        return (fs::path(xdgDataHome) / "zentrel").lexically_normal().string();
    if (home && home[0] == '/')
        return (fs::path(home) / ".local/share/zentrel").lexically_normal().string();
    return std::string();
}

int applyCommandLine(int argc, char** argv, CommandLine* parsed)
{
    const CommandLine line = parseCommandLine(argc, argv);
    if (parsed)
        *parsed = line;
    switch (line.action) {
    case CommandLine::Action::help:
        std::cout << usageText() << std::flush;
        return std::cout ? 0 : 1;
    case CommandLine::Action::version:
        std::cout << versionText() << std::endl;
        return std::cout ? 0 : 1;
    case CommandLine::Action::usageError:
        std::cerr << line.error << std::endl;
        return 2;
    case CommandLine::Action::run:
        break;
    }

    if (!line.dataFolder.empty()) {
        std::error_code ec;
        if (fs::exists(line.dataFolder, ec) && !fs::is_directory(line.dataFolder, ec)) {
            std::cerr << hint("option '--data': '" + ofEscapeControlChars(line.dataFolder) + "' is not a folder")
                      << std::endl;
            return 2;
        }
        ofSetDataPathRoot(line.dataFolder);
    } else if (runsInstalled(ofGetExecutableDir(), ZENTREL_INSTALL_BINDIR)) {
        const char* home = std::getenv("HOME");
        const passwd* user = home ? nullptr : getpwuid(getuid());
        std::string folder = installedDataFolder(std::getenv("XDG_DATA_HOME"),
            home       ? home
                : user ? user->pw_dir
                       : nullptr);
        if (folder.empty()) {
            std::cerr << "zentrel: no home folder to keep the data folder in; use --data DIR" << std::endl;
            return 1;
        }
        ofSetDataPathRoot(folder);
    }
    // Names are looked up once, last: a usage error above costs no lookup.
    std::string error;
    if (parsed && !resolveForwardTargets(parsed->forwards, error)) {
        std::cerr << error << std::endl;
        return 2;
    }
    return -1;
}
