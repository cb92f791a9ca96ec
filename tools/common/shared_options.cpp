#include "shared_options.h"

#include <getopt.h>

#include <cstdio>
#include <string>
#include <utility>

#include "cli.h"

namespace zentrel::cli {

std::optional<int> sharedOption(const char* prog, const char* help, int c, char** argv, dump::Filter& filter)
{
    switch (c) {
    case portOption: {
        uint64_t p;
        if (!parseUint(optarg, 65535, p))
            return usageError(prog, std::string("invalid port '") + optarg + "'");
        filter.ports.push_back(uint32_t(p));
        return std::nullopt;
    }
    case addressOption: {
        std::string why;
        oscwire::AddressPattern pattern;
        if (!oscwire::AddressPattern::compile(optarg, pattern, &why))
            return usageError(prog, std::string("invalid address pattern '") + optarg + "': " + why);
        filter.patterns.push_back(std::move(pattern));
        return std::nullopt;
    }
    case 'h':
        noteOutput(std::fputs(help, stdout) != EOF);
        return 0;
    case 'V':
        noteOutput(std::printf("%s %s\n", prog, ZENTREL_VERSION) >= 0);
        return 0;
    case ':':
        return usageError(prog, std::string("option '") + argv[optind - 1] + "' needs a value");
    default:
        return usageError(prog, std::string("unknown option '") + argv[optind - 1] + "'");
    }
}

}  // namespace zentrel::cli
