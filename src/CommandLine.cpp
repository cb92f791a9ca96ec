#include "CommandLine.h"

#include "ByteSize.h"
#include "PortList.h"
#include "ofLog.h"
#include "ofUtils.h"

#include <arpa/inet.h>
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

void usageError(CommandLine& line, const char* option, const std::string& reason)
{
    line.action = CommandLine::Action::usageError;
    line.error = hint(std::string("option '--") + option + "': " + reason);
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
    {'p', "ports", "LIST",
        "listen on exactly these UDP ports instead of the grid:\nports and ranges separated by commas, such as\n"
        "9000,47100-47102, at most 1000, each recorded once;\nwithout --control recording starts at once and\n"
        "runs until the end",
        false,
        [](CommandLine& line, const std::string& value) {
            std::string reason;
            if (!parsePortList(value, line.ports, reason))
                usageError(line, "ports", reason);
        }},
    {0, "control", "PORT",
        "UDP port for /START and /STOP, whatever\nconfiguration.xml says: nothing is recorded until\n/START arrives",
        false,
        [](CommandLine& line, const std::string& value) {
            std::vector<std::uint16_t> port;
            std::string reason;
            if (value.find_first_of(",-") == std::string::npos && parsePortList(value, port, reason))
                line.controlPort = port[0];
            else
                usageError(line, "control", "'" + ofEscapeControlChars(value) + "' is not a port in 1-65535");
        }},
    {0, "bind", "ADDR",
        "listen on this local IPv4 address only (a show\nnetwork's card, 127.0.0.1), for the data ports and\n"
        "the control port; default: every address",
        false,
        [](CommandLine& line, const std::string& value) {
            in_addr address{};
            if (::inet_pton(AF_INET, value.c_str(), &address) == 1)
                line.bindAddress = ntohl(address.s_addr);
            else
                usageError(line, "bind", "'" + ofEscapeControlChars(value) + "' is not an IPv4 address");
        }},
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
            // Lines of at most 79 columns; the next one goes on below the name.
            const std::string item = "[" + form + (option.valueName ? std::string(" ") + option.valueName : "") + "]";
            const std::size_t lineStart = running.rfind('\n') + 1;
            running += (running.size() - lineStart + 1 + item.size() > 79 ? "\n            " : " ") + item;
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
          "    Listens on a grid of UDP ports (or the ports of --ports) and writes one\n"
          "    record per received OSC message (bundles are opened, nested ones too)\n"
          "    into a dump file in the data folder. A small window shows the control\n"
          "    port, the file being written and a message counter per port; without\n"
          "    a display it runs the same way without the window. Standard error\n"
          "    tells the mode at start-up and each recording's file when it starts\n"
          "    and when it is closed. While recording, when standard error is a\n"
          "    terminal, a status line below the others gives once a second the\n"
          "    messages per second, those recorded, dropped by the kernel and lost,\n"
          "    and the size of the file.\n"
          "\n"
          "MODES\n"
          "    The mode is fixed at start-up by the data folder's configuration.xml\n"
          "    and the command line, which overrides the file setting by setting:\n"
          "    --ports replaces the grid, --control the control port.\n"
          "\n"
          "    no configuration file\n"
          "        the built-in grid is recorded at once, until the program ends:\n"
          "        ports 25100-25106, 25200-25206, 25300-25306 and 25400-25406\n"
          "    control > 0\n"
          "        nothing is recorded until /START arrives on the control port;\n"
          "        /STOP closes the file, every /START opens a new one\n"
          "    control <= 0\n"
          "        the ports are listened on, nothing is ever recorded\n"
          "    --ports without --control\n"
          "        the listed ports are recorded at once, until the program ends,\n"
          "        whatever the file says about control\n"
          "    --control PORT\n"
          "        as control > 0, with or without a file or --ports\n"
          "\n"
          "OPTIONS\n"
        + optionsSection()
        + "\n"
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
          "       the control port is also a data port, the --bind address is\n"
          "       not one of this machine, or the limit on open files (ulimit -n)\n"
          "       cannot hold the ports; in the last three cases nothing was bound\n"
          "       or written\n"
          "    2  usage error; nothing was bound or written\n";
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
    return -1;
}
