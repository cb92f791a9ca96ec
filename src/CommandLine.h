#pragma once
// The recorder's command line, read before anything is bound or opened, and
// the choice of the data folder.

#include "OptionTable.h"
#include "ForwardTarget.h"
#include "SourceList.h"

#include <cstdint>
#include <string>
#include <vector>

struct CommandLine {
    using Action = zentrel::cli::Action;

    Action action = Action::run;
    // --data DIR; empty: the default data folder.
    std::string dataFolder;
    // The data folder chosen by applyCommandLine: --data, the installed one or data/ beside the
    // executable, absolute with a trailing slash; empty before.
    std::string dataRoot;
    // --raw: raw capture on, whatever configuration.xml says.
    bool raw = false;
    // --tcp: every data port and the control port also listen on TCP, whatever configuration.xml says.
    bool tcp = false;
    // --print: a line per recorded message on standard output.
    bool print = false;
    // --buffer-limit SIZE in bytes, whatever configuration.xml says; 0: not given.
    std::uint64_t bufferLimit = 0;
    // --rotate-size SIZE in bytes and --rotate-time DURATION in seconds; 0: not given.
    std::uint64_t rotateSize = 0;
    std::uint64_t rotateSeconds = 0;
    // -p/--ports LIST: exactly these ports, each once, instead of the grid; empty: not given.
    std::vector<std::uint16_t> ports;
    // --preroll MS in 0-10000, whatever configuration.xml says; -1: not given.
    std::int32_t prerollMillis = -1;
    // --control-from LIST: who may send commands, whatever configuration.xml says; empty: not given.
    std::vector<SourcePrefix> controlFrom;
    // --bind ADDR: the local IPv4 address every socket binds to, in host byte order; 0: every address.
    std::uint32_t bindAddress = 0;
    // --control PORT in 1-65535, whatever configuration.xml says; 0: not given.
    std::int32_t controlPort = 0;
    // --filter PATTERN, each checked: record only messages whose address matches one.
    std::vector<std::string> filters;
    // --forward HOST:PORT, in order: every datagram of the data ports also sent there.
    std::vector<ForwardTarget> forwards;
    // --ipv6: every socket on :: (dual-stack).
    bool ipv6 = false;
    // --multicast GROUP, in order, and --multicast-interface ADDR, as written: checked at start-up,
    // where a bad one is named and left out.
    std::vector<std::string> multicast;
    std::string multicastInterface;
    // For usageError: the one line for standard error, without line end.
    std::string error;
};

// Reads argv[1..argc-1]; touches nothing. Options come from one table in CommandLine.cpp:
// a row there is all an option needs.
CommandLine parseCommandLine(int argc, const char* const* argv);

// Resolves each --forward host to an IPv4 address, once; false with the one line for standard
// error (without line end) when one does not resolve.
bool resolveForwardTargets(std::vector<ForwardTarget>& targets, std::string& error);

// The --help text: synopsis, description, modes, options, files, signals, exit status.
std::string usageText();
// Its sections on multicast, IPv6 and TCP (TransportsHelp.cpp).
std::string transportsHelp();
// Its FILES, SIGNALS and EXIT STATUS sections (FilesHelp.cpp).
std::string filesHelp();
// The --version line, without line end.
std::string versionText();

// Handles --help, --version and usage errors, then chooses the data folder (dataRoot) and makes it the
// process's, where configuration.xml is read from.
// Returns the exit status when the program ends here, or -1 when it runs; parsed, when given, gets the line.
int applyCommandLine(int argc, char** argv, CommandLine* parsed = nullptr);

// True when the executable's folder is the bin folder the program was configured to install into.
bool runsInstalled(const std::string& executableDir, const std::string& installedBinDir);
// $XDG_DATA_HOME/zentrel when that is an absolute path, else HOME/.local/share/zentrel;
// empty when neither is known. Either argument may be null.
std::string installedDataFolder(const char* xdgDataHome, const char* home);
