// zentrel-replay: sends the messages of zentrel dump files again.
#include <getopt.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "cli.h"
#include "DumpReader.h"
#include "replay.h"
#include "shared_options.h"

using namespace zentrel;

namespace {

const char* const program = "zentrel-replay";

const char helpText[] = R"(NAME
    zentrel-replay - send the messages of dump files and raw captures again

SYNOPSIS
    zentrel-replay [--host HOST] [--port-offset N] [--speed X | --asap]
                   [--from T] [--to T] [--loop [--loop-gap MS]]
                   [--port P]... [--address PATTERN]... [--send-lossy]
                   [--timing-report] FILE...

DESCRIPTION
    Sends every recorded message as one OSC datagram over UDP, by default to
    127.0.0.1 on the port it was recorded on, at the recorded timing. The
    files are streamed and merged by elapsed time; records a little out of
    order within a file are sorted too. Elapsed times of different ports are
    used as they are. A FILE named - is standard input (not with --loop).

    The values of the tags i h f d c s are sent as recorded (f and d parsed
    back from their recorded text); T F N I [ ] carry no value and are sent
    as their tags. The values of S b t r m were not recorded, so a message
    holding any of them is skipped and counted, unless --send-lossy is given.

    A FILE may be a raw capture (.pcap, told by its first bytes whatever the
    name; pcapng too). Each UDP datagram in it is sent as it was received,
    byte for byte (bundles and all), to the port it was sent to, at the time
    it was received relative to the first datagram of the captures; nothing
    is skipped as lossy. Datagrams that are not valid OSC are sent as they
    are too, since they were received that way. Several captures are merged
    by their absolute times; captures and dump files on one command line go
    by recorded time, elapsed ms for dumps and time since the first captured
    datagram for captures. For captures, --port takes the port sent to,
    --from and --to count from the first datagram, and --address selects a
    datagram when any message in it (bundles searched through) matches.
    Records that hold no whole UDP datagram are skipped and counted: those
    of other protocols silently, damaged ones (cut short, fragments, bad
    IPv4 or UDP headers) also reported as zentrel-cat reports them, with the
    file and record number, and the exit status is then 1. The good
    datagrams before and after a damaged record are sent all the same, as
    the good records of a damaged dump file are.

    While it runs and standard error is a terminal, one line there shows the
    messages sent and the recorded time reached, of the total when the files
    are regular files. At the end a summary line on standard error tells how many messages were
    sent and how many were skipped, and why. Damaged records are reported
    with the file, record number and byte offset and left out.

OPTIONS
    --host HOST         send to HOST (IPv4 address or name; default 127.0.0.1)
    --port-offset N     add N to every recorded port (may be negative)
    --speed X           play X times as fast (X > 0; default 1)
    --asap              send as fast as possible, without waiting
    --from T            only messages recorded T seconds or later after the
                        recorder's start (elapsed time; fractions allowed)
    --to T              only messages recorded before T seconds; the first
                        message selected is sent at once
    --loop              start again after the last message, until interrupted
    --loop-gap MS       with --loop, wait MS milliseconds between passes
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
    1  a file could not be read in full (damaged records, in dumps or
       captures), a send failed, or standard output could not be written
    2  usage error

EXAMPLES
    zentrel-replay data/out_20260105090307.oscdump
    zentrel-replay --host 192.168.0.20 --port-offset 1000 --speed 2 out.oscdump
    zentrel-replay --asap --port 25100 out_1.oscdump out_2.oscdump
    zentrel-replay --loop --address '/joint/*' out.oscdump
    zentrel-replay --from 60 --to 90 --loop --loop-gap 2000 out.oscdump
    ssh host cat out.oscdump | zentrel-replay -
    zentrel-replay --port-offset 1000 --loop out_20260105090307.pcap
)";

volatile std::sig_atomic_t stopRequested = 0;
void onSignal(int)
{
    stopRequested = 1;
}

struct Settings {
    replay::Options opt;
    bool timing = false, speedGiven = false, loopGapGiven = false;
    std::vector<std::string> files;
};

enum {
    hostOption = 1000,
    offsetOption,
    speedOption,
    asapOption,
    loopOption,
    lossyOption,
    timingOption,
    fromOption,
    toOption,
    loopGapOption
};

// Seconds of recorded time as whole ms.
bool parseSeconds(const char* s, int64_t& ms)
{
    double t;
    if (!cli::parseDouble(s, t) || t < 0 || t > 1e9)
        return false;
    ms = std::llround(t * 1000);
    return true;
}

// One option with a value; returns the exit status on a usage error.
std::optional<int> valueOption(int c, Settings& st)
{
    replay::Options& opt = st.opt;
    switch (c) {
    case hostOption: {
        std::string err;
        if (!replay::resolveHost(optarg, opt.host, err))
            return cli::usageError(program, std::string("invalid host '") + optarg + "': " + err);
        return std::nullopt;
    }
    case offsetOption: {
        int64_t n;
        if (!cli::parseInt(optarg, -65535, 65535, n))
            return cli::usageError(program, std::string("invalid port offset '") + optarg + "'");
        opt.portOffset = int(n);
        return std::nullopt;
    }
    case speedOption:
        if (!cli::parseDouble(optarg, opt.speed) || opt.speed <= 0)
            return cli::usageError(program, std::string("invalid speed '") + optarg + "' (a number > 0)");
        st.speedGiven = true;
        return std::nullopt;
    case fromOption:
    case toOption:
        if (!parseSeconds(optarg, c == fromOption ? opt.fromMs : opt.toMs))
            return cli::usageError(program, std::string("invalid time '") + optarg + "' (seconds, 0 or more)");
        return std::nullopt;
    case loopGapOption: {
        uint64_t ms;
        if (!cli::parseUint(optarg, 86400000, ms))
            return cli::usageError(program, std::string("invalid loop gap '") + optarg + "' (ms, up to 86400000)");
        opt.loopGapMs = int64_t(ms);
        st.loopGapGiven = true;
        return std::nullopt;
    }
    }
    return std::nullopt;
}

std::optional<int> checkSettings(const Settings& st)
{
    const replay::Options& opt = st.opt;
    if (st.speedGiven && opt.asap)
        return cli::usageError(program, "--speed and --asap exclude each other");
    if (opt.fromMs != INT64_MIN && opt.toMs != INT64_MAX && opt.toMs <= opt.fromMs)
        return cli::usageError(program, "--to must be later than --from");
    if (st.loopGapGiven && !opt.loop)
        return cli::usageError(program, "--loop-gap needs --loop");
    if (st.files.empty())
        return cli::usageError(program, "no dump file given");
    if (opt.loop && std::find(st.files.begin(), st.files.end(), "-") != st.files.end())
        return cli::usageError(program, "--loop cannot read standard input again");
    return std::nullopt;
}

std::optional<int> parseOptions(int argc, char** argv, Settings& st)
{
    static const option longOptions[] = {
        {"host", required_argument, nullptr, hostOption},
        {"port-offset", required_argument, nullptr, offsetOption},
        {"speed", required_argument, nullptr, speedOption},
        {"asap", no_argument, nullptr, asapOption},
        {"loop", no_argument, nullptr, loopOption},
        {"loop-gap", required_argument, nullptr, loopGapOption},
        {"from", required_argument, nullptr, fromOption},
        {"to", required_argument, nullptr, toOption},
        {"port", required_argument, nullptr, cli::portOption},
        {"address", required_argument, nullptr, cli::addressOption},
        {"send-lossy", no_argument, nullptr, lossyOption},
        {"timing-report", no_argument, nullptr, timingOption},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, ":hV", longOptions, nullptr)) != -1) {
        switch (c) {
        case asapOption:
            st.opt.asap = true;
            break;
        case loopOption:
            st.opt.loop = true;
            break;
        case lossyOption:
            st.opt.sendLossy = true;
            break;
        case timingOption:
            st.timing = true;
            break;
        default:
            // the tool's own codes start at hostOption; the shared ones lie below
            if (auto status
                = c >= hostOption ? valueOption(c, st) : cli::sharedOption(program, helpText, c, argv, st.opt.filter))
                return status;
        }
    }
    st.files.assign(argv + optind, argv + argc);
    return checkSettings(st);
}

std::string progressLine(const replay::Progress& p)
{
    char line[96];
    int n = std::snprintf(line, sizeof line, "%llu sent, at %.1f s", static_cast<unsigned long long>(p.sent),
        double(p.reachedMs) / 1000.0);
    if (p.totalMs >= 0 && n > 0)
        std::snprintf(line + n, sizeof line - size_t(n), " of %.1f s", double(p.totalMs) / 1000.0);
    return line;
}

}  // namespace

int main(int argc, char** argv)
{
    Settings st;
    if (auto status = parseOptions(argc, argv, st))
        return cli::finishOutput(program, *status);
    replay::Options& opt = st.opt;

    struct sigaction sa { };
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    opt.stop = &stopRequested;

    cli::Progress progress(program);
    progress.start(std::string(), 0);
    opt.error = [&](const std::string& line) {
        progress.clear();
        std::fprintf(stderr, "%s: %s\n", program, line.c_str());
    };
    opt.progress = [&](const replay::Progress& p) {
        if (progress.due())
            progress.show(progressLine(p));
    };
    replay::Stats stats;
    int rc = replay::run(st.files, opt, stats);
    progress.finish();
    std::fprintf(stderr, "%s: %s\n", program, replay::summary(stats).c_str());
    if (st.timing) {
        if (opt.asap)
            std::fprintf(stderr, "%s: timing: not measured with --asap\n", program);
        else
            std::fprintf(stderr, "%s: %s\n", program, replay::timingReport(stats).c_str());
    }
    return rc;
}
