/*
 * Turns the command line into a CommandLine and carries out what must happen before the recorder
 * starts. Each option's callback stores its value and returns an empty string, or returns the
 * error text and so fails the parse. applyCommandLine() runs the whole sequence: parse, answer
 * help, version or a usage error, settle the data folder, then resolve the forward targets. Its
 * result is an exit status, or -1 when the program is to go on.
 */
#include "CommandLine.h"

#include "ByteSize.h"
#include "Duration.h"
#include "OptionTable.h"
#include "OscPattern.h"
#include "PortList.h"
#include "ofUtils.h"

#include <arpa/inet.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>

#ifndef ZENTREL_INSTALL_BINDIR
// Used when the build sets no folder. applyCommandLine() hands it to runsInstalled() with the
// executable's own folder, to choose between a data folder under the user's home and one beside
// the executable.
#define ZENTREL_INSTALL_BINDIR "/usr/local/bin"
#endif

namespace fs = std::filesystem;

namespace {

const char* const program = "zentrel";

// One row per option: parsing, the synopsis and the option list of --help all read this table.
const zentrel::cli::OptionTable<CommandLine> options({program},
    {
        {0, "data", "DIR",
            "data folder: configuration.xml is read from DIR and\nrecordings are written there (created if missing)",
            false,
            [](CommandLine& line, const std::string& value) {
                // Stored unchecked; applyCommandLine() tests whether the path is something other
                // than a folder, so that parsing does not touch the disk for it.
                line.dataFolder = value;
                return std::string();
            }},
        {0, "raw", nullptr,
            "also write every datagram as received, with its kernel\nreceive time, into a .pcap file beside each "
            "dump file",
            false,
            [](CommandLine& line, const std::string&) {
                // A row whose value name is nullptr is a plain switch: its callback has the same
                // signature as the others and ignores the string.
                line.raw = true;
                return std::string();
            }},
        {0, "print", nullptr,
            "list every recorded message on standard output as it\nis recorded, one line each, as zentrel-cat shows a\n"
            "raw capture; lines standard output cannot take at\nonce are skipped and counted, never the recording",
            false,
            [](CommandLine& line, const std::string&) {
                line.print = true;
                return std::string();
            }},
        {0, "buffer-limit", "SIZE",
            "memory for datagrams on their way to the files:\nbytes, or a number with K, M or G (powers of 1024);\n"
            "default 256M; past it whole datagrams are dropped\nand counted as lost",
            false,
            [](CommandLine& line, const std::string& value) {
                // Parses straight into the field, as parseByteSize() leaves it alone on failure.
                // The value is quoted back through escapeControlChars() because the message ends
                // up on standard error, often a terminal.
                if (!parseByteSize(value, line.bufferLimit))
                    return "option '--buffer-limit': '" + zentrel::cli::escapeControlChars(value) + "' is not a size";
                return std::string();
            }},
        {0, "rotate-size", "SIZE",
            "while recording, once the dump file (or the raw\ncapture) holds SIZE, as --buffer-limit takes it,\n"
            "go on in a new file, named as every file is",
            false,
            [](CommandLine& line, const std::string& value) {
                // The same parser as for --buffer-limit, so zero is an error here too:
                // "--rotate-size 0" is not a way to say no rotation.
                if (!parseByteSize(value, line.rotateSize))
                    return "option '--rotate-size': '" + zentrel::cli::escapeControlChars(value) + "' is not a size";
                return std::string();
            }},
        {0, "rotate-time", "DURATION",
            "while recording, once a file has been open DURATION\n(seconds, or a number with s, m or h), go on in a\n"
            "new file",
            false,
            [](CommandLine& line, const std::string& value) {
                if (!parseDuration(value, line.rotateSeconds))
                    return "option '--rotate-time': '" + zentrel::cli::escapeControlChars(value)
                        + "' is not a duration";
                return std::string();
            }},
        {'p', "ports", "LIST",
            "listen on exactly these UDP ports instead of the grid:\nports and ranges separated by commas, such as\n"
            "9000,47100-47102, at most 1000, each recorded once;\nwithout --control recording starts at once and\n"
            "runs until the end",
            false,
            [](CommandLine& line, const std::string& value) {
                std::string reason;
                if (!parsePortList(value, line.ports, reason))
                    return "option '--ports': " + reason;
                return std::string();
            }},
        {0, "control", "PORT",
            "UDP port for /START and /STOP, whatever\nconfiguration.xml says: nothing is recorded until\n/START "
            "arrives",
            false,
            [](CommandLine& line, const std::string& value) {
                std::vector<std::uint16_t> port;
                std::string reason;
                // parsePortList() also takes lists and ranges, which make no sense for a single
                // control port. Any comma or dash is therefore refused first: "9000-9002" fails
                // here although --ports accepts it, and port[0] below is the whole answer.
                if (value.find_first_of(",-") != std::string::npos || !parsePortList(value, port, reason))
                    return "option '--control': '" + zentrel::cli::escapeControlChars(value)
                        + "' is not a port in 1-65535";
                line.controlPort = port[0];
                return std::string();
            }},
        {0, "preroll", "MS",
            "a take also holds what arrived in the MS milliseconds\nbefore its /START (at most 10000), never what an\n"
            "earlier take holds; default 0",
            false,
            [](CommandLine& line, const std::string& value) {
                // Digits only, and at most five of them: a sign or a space is refused, and
                // std::stol() can neither throw nor overflow.
                const bool digits
                    = !value.empty() && value.size() <= 5 && value.find_first_not_of("0123456789") == std::string::npos;
                // -1 stands for text that is not a number and falls to the range test below. That
                // test is still needed for numbers, since five digits reach 99999: 10000 passes,
                // 10001 does not.
                const long ms = digits ? std::stol(value) : -1;
                if (ms < 0 || ms > 10000)
                    return "option '--preroll': '" + zentrel::cli::escapeControlChars(value)
                        + "' is not a number of milliseconds in 0-10000";
                line.prerollMillis = static_cast<std::int32_t>(ms);
                return std::string();
            }},
        {0, "control-from", "LIST",
            "take /START and /STOP only from these senders: IPv4\n"
            "and IPv6 addresses and prefixes separated by commas,\n"
            "such as 127.0.0.1,10.0.0.0/8,::1,2001:db8::/32;\n"
            "others are ignored and counted. With --ipv6 an IPv4\n"
            "sender matches the IPv4 entries, an IPv6 sender the\n"
            "IPv6 ones; ::ffff:a.b.c.d is the IPv4 a.b.c.d.\n"
            "Default: any sender",
            false,
            [](CommandLine& line, const std::string& value) {
                std::string reason;
                if (!parseSourceList(value, line.controlFrom, reason))
                    return "option '--control-from': " + zentrel::cli::escapeControlChars(reason);
                return std::string();
            }},
        {0, "bind", "ADDR",
            "listen on this local IPv4 address only (a show\nnetwork's card, 127.0.0.1), for the data ports and\n"
            "the control port; default: every address. It does\nnot apply to multicast: with --multicast the data\n"
            "ports listen on every address, as a socket bound to\na unicast address gets no group's datagrams",
            false,
            [](CommandLine& line, const std::string& value) {
                in_addr address{};
                // inet_pton() returns 1 only for a complete dotted address, so host names and
                // short forms such as 127.1 are refused.
                if (::inet_pton(AF_INET, value.c_str(), &address) != 1)
                    return "option '--bind': '" + zentrel::cli::escapeControlChars(value) + "' is not an IPv4 address";
                line.bindAddress = ntohl(address.s_addr);
                return std::string();
            }},
        {0, "ipv6", nullptr,
            "listen on :: (IPv6 and IPv4 senders alike) for the\ndata ports and the control port; IPv4 senders are\n"
            "written as always, IPv6 ones as 2001:db8::5; without\nIPv6 on the machine, one line and IPv4 only",
            false,
            [](CommandLine& line, const std::string&) {
                line.ipv6 = true;
                return std::string();
            }},
        {0, "multicast", "GROUP",
            "every data port also joins the multicast GROUP\n(239.1.2.3; ff15::1 with --ipv6); repeat it for more\n"
            "groups. A group that is not one or cannot be joined\nis named in one line and left out",
            false,
            [](CommandLine& line, const std::string& value) {
                // Kept as text without a check. As the help text says, a group that is not one is
                // named in a line and left out, so it must not become a usage error that stops the
                // program here.
                line.multicast.push_back(value);
                return std::string();
            },
            true},
        {0, "multicast-interface", "ADDR",
            "join the groups on the interface with this IPv4\naddress; default: the one the routing table picks", false,
            [](CommandLine& line, const std::string& value) {
                // Also kept as text; nothing here tells whether it is an address.
                line.multicastInterface = value;
                return std::string();
            }},
        {0, "filter", "PATTERN",
            "record only messages whose address matches the OSC\naddress pattern (? * [a-z] [!a-z] {a,b}); repeat it\n"
            "to record what matches any; the others are counted\nas filtered. The raw capture still holds every\n"
            "datagram: it keeps datagrams, not messages",
            false,
            [](CommandLine& line, const std::string& pattern) {
                std::string why;
                // Serves only to find out whether the pattern compiles, and is then dropped:
                // line.filters keeps the text.
                zentrel::oscwire::AddressPattern compiled;
                // Every OSC address starts with '/': a pattern that does not would leave the recording empty.
                if (pattern[0] != '/')
                    why = "it does not start with '/'";
                // A reason already found skips the compilation, which could otherwise replace it.
                // An empty pattern is caught by the test above as well, since pattern[0] of an
                // empty std::string is a NUL and not '/'.
                if (!why.empty() || !zentrel::oscwire::AddressPattern::compile(pattern, compiled, &why))
                    return "option '--filter': '" + zentrel::cli::escapeControlChars(pattern)
                        + "' is not an address pattern: " + why;
                line.filters.push_back(pattern);
                return std::string();
            }},
        {0, "forward", "HOST:PORT",
            "send every datagram of the data ports on, unchanged,\nto HOST:PORT, whether or not a recording is open;\n"
            "repeat it for more targets. HOST is an IPv4 address\nor a name, resolved once at start-up (as IPv4), or\n"
            "[ADDR], an IPv6 address ([fe80::1%eth0] with a zone).\nSends never wait: what cannot go at once is "
            "dropped\n"
            "and counted in a summary line per target at exit",
            false,
            [](CommandLine& line, const std::string& value) {
                // HOST:PORT or [ADDR]:PORT; the host is resolved later.
                ForwardTarget target;
                // The problem text follows the closing quote directly in the message, so it has to
                // bring its own separator. Only the form of the target is judged here;
                // resolveForwardTargets() looks up the host.
                const std::string problem = target.parse(value);
                if (!problem.empty())
                    return "option '--forward': '" + zentrel::cli::escapeControlChars(value) + "'" + problem;
                line.forwards.push_back(target);
                return std::string();
            }},
        {0, "tcp", nullptr,
            "also listen on TCP at every data port and the control\nport: OSC over TCP, each connection framed by a\n"
            "4-byte length or by SLIP (told by its first byte),\neach packet recorded as a datagram would be",
            false,
            [](CommandLine& line, const std::string&) {
                line.tcp = true;
                return std::string();
            }},
        {'h', "help", nullptr, "print this help and exit", true,
            [](CommandLine& line, const std::string&) { return endWith(line.action, CommandLine::Action::help); }},
        {'V', "version", nullptr, "print the version and exit", true,
            [](CommandLine& line, const std::string&) { return endWith(line.action, CommandLine::Action::version); }},
    });

// Gives every usage error the same form, whether it comes from the option table, from the check of
// the --data folder or from a host that does not resolve.
std::string hint(const std::string& message)
{
    return zentrel::cli::usageLine(program, message);
}

}  // namespace

// Only parses: it prints nothing, looks up no host and does not set the data folder, so it can be
// called on its own. A caller must look at action before the other fields, as callbacks write into
// line while parsing goes on and a failed parse may leave some of them set.
CommandLine parseCommandLine(int argc, const char* const* argv)
{
    CommandLine line;
    const std::string error = options.parse(argc, argv, line);
    if (!error.empty()) {
        // Set after the parse, so that an error wins over any action a callback has already
        // stored.
        line.action = CommandLine::Action::usageError;
        line.error = hint(error);
    }
    return line;
}

// Works in place and in order, and stops at the first host that fails: the targets before it are
// resolved by then, those after it untouched. error is written only in that case.
bool resolveForwardTargets(std::vector<ForwardTarget>& targets, std::string& error)
{
    for (ForwardTarget& target : targets) {
        std::string reason;
        if (!target.resolve(reason)) {
            // Names both the option's whole text and the host taken from it, so that the user sees
            // which target is meant and which name was looked up.
            error = hint("option '--forward': '" + zentrel::cli::escapeControlChars(target.text) + "': cannot resolve "
                + zentrel::cli::escapeControlChars(target.host) + ": " + reason);
            return false;
        }
    }
    return true;
}

std::string versionText()
{
    return zentrel::cli::versionLine(program);
}

// Joins fixed text with the two parts made from the option table, so a new row shows up in the
// synopsis and the option list by itself. The rest is plain text that follows nothing: the
// built-in ports, the modes and the sample lines have to be edited by hand when the behaviour
// changes. transportsHelp() and filesHelp() supply the closing sections.
std::string usageText()
{
    return "NAME\n"
           "    zentrel - record Open Sound Control traffic on a grid of UDP ports\n"
           "\n"
           "SYNOPSIS\n"
        + options.synopsis()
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
          "TAKES\n"
          "    With a control port a take holds exactly the messages whose datagrams\n"
          "    the kernel received at or after its /START and before its /STOP, by\n"
          "    the receive times of data and commands alike; the file still opens\n"
          "    and closes at the next frame. --preroll MS adds what arrived in the MS\n"
          "    milliseconds before /START, never what the previous take holds. What\n"
          "    arrives outside every take is counted in the summary as outside O.\n"
          "    --control-from filters commands by source address; that is not\n"
          "    authentication (UDP sources can be forged), and it sets no bound on\n"
          "    how often an allowed sender starts takes: at exit\n"
          "        zentrel: control: ignored N commands from other senders\n"
          "\n"
          "OPTIONS\n"
        + options.options()
        + "\n"
          "LISTING\n"
          "    With --print every message that goes into the dump file is also\n"
          "    written to standard output as it is recorded, one line each, as\n"
          "    zentrel-cat shows a raw capture: the receive time (the kernel's with\n"
          "    raw capture, else when the datagram was handled; UTC, nanoseconds),\n"
          "    port, sender, address, type tags and every value at full precision:\n"
          "    2026-12-20T07:18:40.123456789Z 25100 10.0.0.5:57120 /joint if 7 0.5\n"
          "    Each message of a bundle gets such a line, with the datagram's time,\n"
          "    port and sender; the #bundle lines with their time tags are left out\n"
          "    (zentrel-cat shows them). Lines are written whole. Those standard\n"
          "    output (a slow terminal, pipe or ssh connection) cannot take in time\n"
          "    are skipped, never the recording, and at exit standard error says\n"
          "    how many: zentrel: --print: N lines skipped (standard output too\n"
          "    slow). Standard output then carries nothing else.\n"
          "\n"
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
          "    cannot carry. A data port of the recorder itself on this machine is\n"
          "    refused, over IPv4 or IPv6.\n"
          "\n"
        + transportsHelp() + filesHelp();
}

// Returns 0 after help or version, 2 for a usage error, 1 for a failure that is not the command
// line's fault, and -1 to go on. parsed may be null; the data folder is then still set, but no
// forward target is resolved.
int applyCommandLine(int argc, char** argv, CommandLine* parsed)
{
    const CommandLine line = parseCommandLine(argc, argv);
    // Copied before the switch, so that the caller gets the action and the error text on an early
    // return too. What is found out later, the data root and the resolved targets, goes into this
    // copy and not into line.
    if (parsed)
        *parsed = line;
    switch (line.action) {
    case CommandLine::Action::help:
        // Flushed before the stream is tested: the text may sit in a buffer until then, and a full
        // disk or a closed pipe would show only after the status had been chosen. std::endl does
        // the same for the version below.
        std::cout << usageText() << std::flush;
        return std::cout ? 0 : 1;
    case CommandLine::Action::version:
        std::cout << versionText() << std::endl;
        return std::cout ? 0 : 1;
    case CommandLine::Action::usageError:
        std::cerr << line.error << std::endl;
        return 2;
    // The only action that goes on to the data folder and the host lookups; help and version work
    // without either.
    case CommandLine::Action::run:
        break;
    }

    std::string folder;
    if (!line.dataFolder.empty()) {
        std::error_code ec;
        // A path that does not exist passes, because the folder is created if missing; only
        // something else in its place, such as a regular file, is refused. The error_code
        // overloads keep a file system error from being thrown.
        if (fs::exists(line.dataFolder, ec) && !fs::is_directory(line.dataFolder, ec)) {
            std::cerr << hint(
                "option '--data': '" + zentrel::cli::escapeControlChars(line.dataFolder) + "' is not a folder")
                      << std::endl;
            return 2;
        }
        // --data comes first: with it neither the place of the executable nor the home folder
        // matters.
        folder = line.dataFolder;
    } else if (runsInstalled(ofGetExecutableDir(), ZENTREL_INSTALL_BINDIR)) {
        const char* home = std::getenv("HOME");
        // The password database is asked only when HOME is not set. getpwuid() can return null,
        // for a user id without an entry for example; a null home is then passed on.
        const passwd* user = home ? nullptr : getpwuid(getuid());
        folder = installedDataFolder(std::getenv("XDG_DATA_HOME"), home ? home : user ? user->pw_dir : nullptr);
        // Reached only when runsInstalled() says yes and no --data was given. The status is 1 and
        // not 2, as the command line itself was in order.
        if (folder.empty()) {
            std::cerr << "zentrel: no home folder to keep the data folder in; use --data DIR" << std::endl;
            return 1;
        }
    }
    // Still empty when the program runs from elsewhere, such as a build folder, without --data.
    // The data path root is then left as it is, and the root reported to the caller is data/
    // beside the executable.
    if (!folder.empty())
        ofSetDataPathRoot(folder);
    if (parsed)
        parsed->dataRoot = folder.empty() ? ofGetExecutableDir() + "data/" : ofFolderPath(folder);
    // Names are looked up once, last: a usage error above costs no lookup.
    std::string error;
    // Without parsed nobody would receive the addresses, so the lookup is skipped. A host that
    // cannot be resolved ends the program like a usage error, with status 2, instead of starting a
    // recording that forwards to only some of its targets.
    if (parsed && !resolveForwardTargets(parsed->forwards, error)) {
        std::cerr << error << std::endl;
        return 2;
    }
    // Outside the range of exit statuses, so the caller can tell "go on" from 0, which means that
    // help or version was printed and the program is done.
    return -1;
}
