// zentrel-capture-bench: what the recorder keeps under load, against a bare
// recvmmsg receiver with an 8 MiB buffer measured on the same ports in the same run.
//   zentrel-capture-bench --recorder PATH [--seconds S] [--runs N] [--only PORTSxRATE[fwd|ctl]] [--raw]
// --raw runs the recorder with its raw capture on, and counts the datagrams its .pcap took.
// The points marked fwd run the recorder with --forward to a local socket nobody reads. The points of
// fewer ports record them with --ports, at once; those marked ctl with a control port, from /START on
// (each datagram then carries its kernel receive time and waits until its take is known).
// Each point sends sequence-numbered 44-byte /skeleton/joint ,iifff messages to
// 127.0.0.1 at a fixed aggregate rate, then ends the receiver with SIGTERM. The
// receiver runs on CPUs 0-1 and the sender on the others when there are at least 4.
// Binds the default grid 25100-25406: run it alone on the machine.

#include "capture_bench.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

using namespace zentrel::bench;

namespace {

void printRow(const Point& p, const char* who, const Outcome& o, const Outcome* bare)
{
    double loss = o.sent ? 100.0 * double(o.sent - o.recorded) / double(o.sent) : 0;
    double perMillion = o.recorded ? o.cpuSeconds / (double(o.recorded) / 1e6) : 0;
    std::string drops = o.dropped < 0 ? "n/a" : std::to_string(o.dropped);
    std::string exact = o.dropped < 0 ? "" : (o.dropped + o.lost == o.sent - o.recorded ? " yes" : " NO");
    std::string note = o.lost ? "lost " + std::to_string(o.lost) + (o.note.empty() ? "" : "; ") + o.note : o.note;
    std::string ratio;
    if (bare && bare->recorded && bare->cpuSeconds > 0) {
        char text[32];
        std::snprintf(text, sizeof text, "%.2fx", perMillion / (bare->cpuSeconds / (double(bare->recorded) / 1e6)));
        ratio = text;
    }
    std::printf("| %2d ports %6ld/s%s%s | %-8s | %7.0f | %9ld | %9ld | %8s%-4s | %7.3f %% | %6.3f %6s | %2d/%-2d | "
                "%2d/%-2d | %s\n",
        p.ports, p.rate, p.forward ? " fwd" : "", p.control ? " ctl" : "", who, o.rate, o.sent, o.recorded, drops.c_str(), exact.c_str(), loss,
        perMillion, ratio.c_str(), o.portsInOrder, p.ports, o.portsComplete, p.ports, note.c_str());
    std::fflush(stdout);
}

int usage()
{
    std::fprintf(stderr,
        "usage: zentrel-capture-bench --recorder PATH [--seconds S] [--runs N] [--only PORTSxRATE[fwd|ctl]] [--raw]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string recorder;
    double seconds = 3;
    int runs = 1;
    bool raw = false;
    std::vector<Point> points = {{28, 50000}, {28, 100000}, {28, 200000}, {28, 400000}, {28, 50000, true},
        {28, 200000, true}, {1, 50000}, {1, 100000}, {1, 100000, false, true}};
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--raw") {
            raw = true;
            continue;
        }
        if (i + 1 >= argc)
            return usage();
        const char* value = argv[++i];
        if (arg == "--recorder")
            recorder = value;
        else if (arg == "--seconds")
            seconds = std::atof(value);
        else if (arg == "--runs")
            runs = std::atoi(value);
        else if (arg == "--only") {
            Point p{};
            if (std::sscanf(value, "%dx%ld", &p.ports, &p.rate) != 2 || p.ports < 1 || p.ports > 28 || p.rate < 1)
                return usage();
            p.forward = std::string(value).find("fwd") != std::string::npos;
            p.control = std::string(value).find("ctl") != std::string::npos;
            points = {p};
        } else
            return usage();
    }
    if (recorder.empty() || seconds <= 0 || seconds > 60 || runs < 1 || runs > 10 || !std::filesystem::exists(recorder))
        return usage();
    ::signal(SIGPIPE, SIG_IGN);

    long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
    Cpus pinned;
    if (cpus >= 4) {
        pinned.receiver = {0, 1};
        for (int c = 2; c < cpus; ++c)
            pinned.sender.push_back(c);
    }
    std::printf("recorder %s%s; %.1f s per point; %ld CPUs, receivers %s\n", recorder.c_str(), raw ? " --raw" : "",
        seconds, cpus, pinned.receiver.empty() ? "not pinned" : "on CPUs 0-1, sender on the others");
    std::printf("| point            | receiver | reached |      sent |  recorded | kernel drops  |   loss    | CPU s/M "
                "msgs  | order | compl |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|\n");
    for (int run = 0; run < runs; ++run) {
        for (const auto& p : points) {
            Outcome bare = runBare(p, seconds, pinned);
            printRow(p, "bare", bare, nullptr);
            Outcome rec = runRecorder(recorder, p, seconds, pinned, raw);
            printRow(p, raw ? "zen raw" : "zentrel", rec, &bare);
        }
    }
    std::printf("reached: msg/s the sender kept up; kernel drops: the receiver's own count (the recorder's exit "
                "summary; n/a without one), \"yes\" when it equals sent - recorded, less what the summary counts as "
                "lost (then in the last column);\n"
                "CPU s/M msgs: the receiver process's CPU seconds per million recorded messages, then the ratio "
                "to the bare receiver of the same point;\n"
                "order / compl: ports whose sequence numbers arrived in order / in order and complete\n");
    return 0;
}
