// zentrel-cat: prints the records of zentrel dump files.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "cat.h"
#include "cat_cli.h"
#include "cli.h"
#include "shared_options.h"

using namespace zentrel;

int main(int argc, char** argv)
{
    cat::CommandLine line = cat::parseCommandLine(argc, argv);
    if (line.action == cli::Action::usageError) {
        std::fprintf(stderr, "%s\n", line.error.c_str());
        return 2;
    }
    const char* const program = cat::program;
    if (line.action != cli::Action::run)
        return cli::finishOutput(program, cli::printEnding(program, line.action, cat::helpText()));

    // a long blob would fill the screen; a file or a pipe gets all of it
    if (!line.maxBlobGiven && isatty(STDOUT_FILENO))
        line.options.maxBlob = 64;
    std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
    return cli::finishOutput(program, cat::printFiles(program, line.options));
}
