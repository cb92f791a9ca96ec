// zentrel-flood-bench: the recorder under a flood of large datagrams, on this machine's disk.
//   zentrel-flood-bench --recorder PATH [--ports 7,1000] [--rate R] [--seconds S] [--size BYTES]
//                       [--senders N] [--scratch DIR] [--ceiling-mib M] [-- RECORDER-ARGUMENTS...]
// For each port count, three runs of the real recorder, headless, with --data in a fresh folder
// under DIR ($TMPDIR or /var/tmp) and a configuration.xml grid with a control port: "/START",
// then R datagrams per second (20 000) of BYTES (65 500) over all ports for S seconds (12)
// from N sender threads (4), its resident size sampled every 50 ms; then
//   stop: "/STOP", timed to the "zentrel: closed" line, then SIGTERM, timed to the exit;
//   term: SIGTERM while recording, timed to the exit;
//   kill: SIGKILL while recording, and what it lost: sent - kernel drops - records in the dump.
// The targets, PASS or FAIL each (the exit status stays 0): peak resident size within the
// buffer limit (--buffer-limit among the recorder's arguments, else 256 MiB) + 64 MiB, and
// /STOP and SIGTERM within 2 s. A flood whose recorder passes the ceiling (2048 MiB) is cut short,
// and a recorder past twice the ceiling is killed: the run then says so.
// Loopback only; the 7-port grid is part of the default one: run it alone on the machine.

#include "flood_bench.h"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

using namespace zentrel::bench::flood;

namespace {

constexpr double timeTarget = 2.0;
constexpr long defaultBufferLimitKiB = 256 * 1024;
constexpr long rssMarginKiB = 64 * 1024;

const char* endingName(Ending e)
{
    return e == Ending::stop ? "stop" : e == Ending::term ? "term" : "kill";
}

std::string seconds(double s)
{
    if (s < 0)
        return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", s);
    return text;
}

std::string number(long n)
{
    return n < 0 ? "-" : std::to_string(n);
}

void printRow(const Setup& setup, Ending ending, const Result& r)
{
    std::string note = r.note;
    if (r.cut)
        note += (note.empty() ? "" : "; ") + std::string("flood cut at the ceiling");
    if (ending == Ending::kill && r.ran && r.dropped >= 0 && r.records >= 0)
        note += (note.empty() ? "" : "; ") + std::string("not in the dump ")
            + std::to_string(r.sent - r.dropped - r.records)
            + " (sent - kernel drops - records; includes what the limit left out, which a killed recorder cannot "
              "report: compare the term run's lost)";
    const double reached = r.floodSeconds > 0 ? double(r.sent) / r.floodSeconds : 0;
    std::printf("| %4d | %-4s | %7ld | %7.0f | %8.1f | %7s | %9s | %4s | %8s | %8s | %8s | %8s | %s\n", setup.ports,
        endingName(ending), r.sent, reached, double(r.peakKiB) / 1024, seconds(r.stopSeconds).c_str(),
        seconds(r.termSeconds).c_str(), r.exitStatus < 0 ? "-" : std::to_string(r.exitStatus).c_str(),
        number(r.received).c_str(), number(r.dropped).c_str(), number(r.lost).c_str(), number(r.records).c_str(),
        note.c_str());
    std::fflush(stdout);
}

struct Verdict {
    std::vector<std::string> lines;
    void check(bool pass, const std::string& what) { lines.push_back((pass ? "PASS  " : "FAIL  ") + what); }
};

void judge(const Setup& setup, Ending ending, const Result& r, long limitKiB, Verdict& verdict)
{
    if (!r.ran)
        return;
    const std::string run = std::to_string(setup.ports) + " ports, " + endingName(ending) + " run: ";
    const long target = limitKiB + rssMarginKiB;
    verdict.check(r.peakKiB <= target,
        run + "peak RSS " + std::to_string(r.peakKiB / 1024) + " MiB <= " + std::to_string(target / 1024) + " MiB");
    if (ending == Ending::stop)
        verdict.check(r.stopSeconds >= 0 && r.stopSeconds <= timeTarget,
            run + "/STOP " + seconds(r.stopSeconds) + " s <= " + seconds(timeTarget) + " s");
    if (ending != Ending::kill)
        verdict.check(r.termSeconds >= 0 && r.termSeconds <= timeTarget,
            run + "SIGTERM " + seconds(r.termSeconds) + " s <= " + seconds(timeTarget) + " s");
}

bool parsePorts(const std::string& text, std::vector<int>& ports)
{
    ports.clear();
    std::istringstream list(text);
    std::string item;
    while (std::getline(list, item, ',')) {
        const int n = std::atoi(item.c_str());
        if (n < 1 || (n > 100 && n % 100 != 0) || n > 5000)
            return false;
        ports.push_back(n);
    }
    return !ports.empty();
}

int usage()
{
    std::fprintf(stderr,
        "usage: zentrel-flood-bench --recorder PATH [--ports 7,1000] [--rate R] [--seconds S] [--size BYTES]\n"
        "                           [--senders N] [--scratch DIR] [--ceiling-mib M] [-- RECORDER-ARGUMENTS...]\n"
        "ports: at most 100, or a multiple of 100\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    Setup setup;
    const char* tmp = std::getenv("TMPDIR");
    setup.scratch = tmp && *tmp ? tmp : "/var/tmp";
    std::vector<int> portCounts{7, 1000};
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--") {
            setup.extraArgs.assign(argv + i + 1, argv + argc);
            break;
        }
        if (i + 1 >= argc)
            return usage();
        const std::string value = argv[++i];
        if (arg == "--recorder")
            setup.recorder = value;
        else if (arg == "--ports" && parsePorts(value, portCounts))
            continue;
        else if (arg == "--rate")
            setup.rate = std::atol(value.c_str());
        else if (arg == "--seconds")
            setup.seconds = std::atof(value.c_str());
        else if (arg == "--size")
            setup.size = static_cast<std::size_t>(std::atol(value.c_str()));
        else if (arg == "--senders")
            setup.senders = std::atoi(value.c_str());
        else if (arg == "--scratch")
            setup.scratch = value;
        else if (arg == "--ceiling-mib")
            setup.ceilingKiB = std::atol(value.c_str()) * 1024;
        else
            return usage();
    }
    if (setup.recorder.empty() || !std::filesystem::exists(setup.recorder) || setup.rate < 1 || setup.rate > 1000000
        || setup.seconds <= 0 || setup.seconds > 120 || setup.size < 32 || setup.size > 65504 || setup.size % 4 != 0
        || setup.senders < 1 || setup.senders > 16 || setup.ceilingKiB < 1024)
        return usage();
    setup.recorder = std::filesystem::absolute(setup.recorder).string();
    ::signal(SIGPIPE, SIG_IGN);

    const long limitKiB = bufferLimitKiB(setup.extraArgs, defaultBufferLimitKiB);
    std::string extra;
    for (const auto& a : setup.extraArgs)
        extra += " " + a;
    std::printf("flood: %s --data %s/...%s; %ld datagrams/s of %zu bytes for %.1f s from %d senders; "
                "buffer limit %ld MiB\n",
        setup.recorder.c_str(), setup.scratch.c_str(), extra.c_str(), setup.rate, setup.size, setup.seconds,
        setup.senders, limitKiB / 1024);
    std::printf("| ports | run | sent | reached/s | peak RSS MiB | /STOP s | SIGTERM s | exit | received | dropped "
                "| lost | records | note |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    Verdict verdict;
    for (int ports : portCounts) {
        setup.ports = ports;
        for (Ending ending : {Ending::stop, Ending::term, Ending::kill}) {
            const Result r = runFlood(setup, ending);
            printRow(setup, ending, r);
            judge(setup, ending, r, limitKiB, verdict);
        }
    }
    std::printf("peak RSS: the larger of VmHWM and VmRSS sampled every 50 ms; /STOP: to the \"zentrel: closed\" "
                "line; SIGTERM: to the exit (stop run: after /STOP, term run: while recording);\n"
                "received, dropped, lost: the summary's total (kill run: dropped from /proc/net/udp just before "
                "SIGKILL); records: the closed line's (kill run: counted in the dump)\n");
    for (const auto& line : verdict.lines)
        std::printf("%s\n", line.c_str());
    return 0;
}
