// zentrel-replay: sends the messages of zentrel dump files again.
#include <getopt.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "cli.h"
#include "dump_reader.h"
#include "replay.h"
#include "shared_options.h"

using namespace zentrel;

namespace {

const char* const kProg = "zentrel-replay";

const char kHelp[] = R"(NAME
    zentrel-replay - send the messages of zentrel dump files again

SYNOPSIS
    zentrel-replay [--host HOST] [--port-offset N] [--speed X | --asap] [--loop]
                   [--port P]... [--address PATTERN]... [--send-lossy]
                   [--timing-report] FILE...

DESCRIPTION
    Sends every recorded message as one OSC datagram over UDP, by default to
    127.0.0.1 on the port it was recorded on, at the recorded timing. The
    files are streamed and merged by elapsed time; records a little out of
    order within a file are sorted too. Elapsed times of different ports are
    used as they are.

    The values of the tags i h f d c s are sent as recorded (f and d parsed
    back from their recorded text); T F N I [ ] carry no value and are sent
    as their tags. The values of S b t r m were not recorded, so a message
    holding any of them is skipped and counted, unless --send-lossy is given.

    At the end a summary line on standard error tells how many messages were
    sent and how many were skipped, and why. Damaged records are reported
    with the file, record number and byte offset and left out.

OPTIONS
    --host HOST         send to HOST (IPv4 address or name; default 127.0.0.1)
    --port-offset N     add N to every recorded port (may be negative)
    --speed X           play X times as fast (X > 0; default 1)
    --asap              send as fast as possible, without waiting
    --loop              start again after the last message, until interrupted
    --port P            only messages recorded on port P (repeatable)
    --address PATTERN   only messages whose address matches the OSC address
                        pattern (? * [abc] [a-z] [!a-z] {foo,bar}); repeatable
    --send-lossy        send messages with S b t r m anyway, with an empty
                        symbol or blob, time tag 1 (immediately), rgba 0, midi 0
    --timing-report     at the end, print the send-time error against the
                        schedule (median, 99th percentile, maximum)
    -h, --help          print this help
    -V, --version       print the version

EXIT STATUS
    0  every message was read and the selected ones sent or counted as skipped
    1  a file could not be read in full (damaged records), or a send failed
    2  usage error

EXAMPLES
    zentrel-replay data/out_20260105090307.oscdump
    zentrel-replay --host 192.168.0.20 --port-offset 1000 --speed 2 out.oscdump
    zentrel-replay --asap --port 25100 out_1.oscdump out_2.oscdump
    zentrel-replay --loop --address '/joint/*' out.oscdump
)";

volatile std::sig_atomic_t gStop = 0;
void onSignal(int)
{
    gStop = 1;
}

}  // namespace

int main(int argc, char** argv)
{
    enum { kHost = 1000, kOffset, kSpeed, kAsap, kLoop, kLossy, kTiming };
    static const option longOptions[] = {
        {"host", required_argument, nullptr, kHost},
        {"port-offset", required_argument, nullptr, kOffset},
        {"speed", required_argument, nullptr, kSpeed},
        {"asap", no_argument, nullptr, kAsap},
        {"loop", no_argument, nullptr, kLoop},
        {"port", required_argument, nullptr, cli::kPortOption},
        {"address", required_argument, nullptr, cli::kAddressOption},
        {"send-lossy", no_argument, nullptr, kLossy},
        {"timing-report", no_argument, nullptr, kTiming},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    replay::Options opt;
    bool timing = false, speedGiven = false;
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, ":hV", longOptions, nullptr)) != -1) {
        switch (c) {
        case kHost: {
            std::string err;
            if (!replay::resolveHost(optarg, opt.host, err))
                return cli::usageError(kProg, std::string("invalid host '") + optarg + "': " + err);
            break;
        }
        case kOffset: {
            int64_t n;
            if (!cli::parseInt(optarg, -65535, 65535, n))
                return cli::usageError(kProg, std::string("invalid port offset '") + optarg + "'");
            opt.portOffset = int(n);
            break;
        }
        case kSpeed:
            if (!cli::parseDouble(optarg, opt.speed) || opt.speed <= 0)
                return cli::usageError(kProg, std::string("invalid speed '") + optarg + "' (a number > 0)");
            speedGiven = true;
            break;
        case kAsap:
            opt.asap = true;
            break;
        case kLoop:
            opt.loop = true;
            break;
        case kLossy:
            opt.sendLossy = true;
            break;
        case kTiming:
            timing = true;
            break;
        default:
            if (auto status = cli::sharedOption(kProg, kHelp, c, argv, opt.filter))
                return *status;
            break;
        }
    }
    if (speedGiven && opt.asap)
        return cli::usageError(kProg, "--speed and --asap exclude each other");
    std::vector<std::string> files(argv + optind, argv + argc);
    if (files.empty())
        return cli::usageError(kProg, "no dump file given");

    struct sigaction sa { };
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    opt.stop = &gStop;

    cli::Progress progress(kProg);
    progress.start(files.size() == 1 ? files[0] : std::to_string(files.size()) + " files", 0);
    opt.error = [&](const std::string& line) {
        progress.clear();
        std::fprintf(stderr, "%s: %s\n", kProg, line.c_str());
    };
    opt.progress = [&](uint64_t done, uint64_t total, uint64_t sent) {
        if (!progress.due())
            return;
        progress.setTotal(total);
        progress.draw(done, std::to_string(sent) + " sent");
    };
    replay::Stats stats;
    int rc = replay::run(files, opt, stats);
    progress.finish();
    std::fprintf(stderr, "%s: %s\n", kProg, replay::summary(stats).c_str());
    if (timing) {
        if (opt.asap)
            std::fprintf(stderr, "%s: timing: not measured with --asap\n", kProg);
        else
            std::fprintf(stderr, "%s: %s\n", kProg, replay::timingReport(stats).c_str());
    }
    return rc;
}
