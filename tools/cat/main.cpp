// zentrel-cat: prints the records of zentrel dump files.
#include <getopt.h>

#include <cstdio>
#include <string>

#include "cat.h"
#include "cli.h"
#include "help.h"
#include "shared_options.h"

using namespace zentrel;

namespace {

const char* const program = "zentrel-cat";

}  // namespace

int main(int argc, char** argv)
{
    enum { jsonOption = 1000, csvOption, statsOption, oscdumpOption };
    static const option longOptions[] = {
        {"json", no_argument, nullptr, jsonOption},
        {"csv", no_argument, nullptr, csvOption},
        {"stats", no_argument, nullptr, statsOption},
        {"oscdump", no_argument, nullptr, oscdumpOption},
        {"port", required_argument, nullptr, cli::portOption},
        {"address", required_argument, nullptr, cli::addressOption},
        {"follow", no_argument, nullptr, 'f'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    cat::Options opt;
    int formats = 0;
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, ":fhV", longOptions, nullptr)) != -1) {
        switch (c) {
        case jsonOption:
            opt.format = cat::Format::Json;
            ++formats;
            break;
        case csvOption:
            opt.format = cat::Format::Csv;
            ++formats;
            break;
        case statsOption:
            opt.format = cat::Format::Stats;
            ++formats;
            break;
        case oscdumpOption:
            opt.format = cat::Format::Oscdump;
            ++formats;
            break;
        case 'f':
            opt.follow = true;
            break;
        default:
            if (auto status = cli::sharedOption(program, cat::catHelp, c, argv, opt.filter))
                return cli::finishOutput(program, *status);
            break;
        }
    }
    if (formats > 1)
        return cli::usageError(program, "choose one of --json, --csv, --stats, --oscdump");
    if (opt.follow && opt.format == cat::Format::Stats)
        return cli::usageError(program, "--stats cannot be combined with --follow");
    for (int i = optind; i < argc; ++i)
        opt.files.push_back(argv[i]);
    if (opt.files.empty())
        return cli::usageError(program, "no dump file given");

    std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
    return cli::finishOutput(program, cat::printFiles(program, opt));
}
