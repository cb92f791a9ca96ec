// zentrel-capture-bench: the loss-free ceiling of the recorder against a bare recvmmsg receiver
// (one thread per port, 8 MiB buffers), searched side by side on the same ports in the same run.
//   zentrel-capture-bench --recorder PATH [--quick] [--raw | --no-raw] [--scratch DIR]
//                         [--only PORTSxRATE[bN][fwd][ctl] [--seconds S] [--runs N] [--perf FILE]]
// Each run sends sequence-numbered 44-byte /skeleton/joint ,iifff messages to 127.0.0.1 at a fixed
// aggregate rate, one per datagram or bundles of N, lets the receiver drain for 1 s, then ends it
// with SIGTERM. A run is loss-free when every message sent is recorded, in order, the dump file
// held them all 1 s after the sender stopped, and the recorder's summary adds up. The receiver
// runs on CPUs 0-1 and the sender on the others when there are at least 4; the recorder runs
// headless with --data in a fresh folder under DIR ($TMPDIR or /var/tmp), without a control port.
// Points: (a) 28 ports, one message per datagram; (b) 28 ports, bundles of 20 (messages counted);
// (c) one port; each without and with --raw; then the CPU per message on one port at 800 k msg/s,
// and the recorder's CPU with 28 ports and nothing arriving for 10 s.
// Full: 10 s runs, 2 runs per rate, 5 % resolution (about 40 minutes); --quick: 3 s, 1 run, 10 %.
// --only runs one point at a fixed rate instead (default 3 s, 1 run), printing a row per receiver;
// --perf FILE then profiles the recorder with `perf record -g` while the load runs.
// ZENTREL_BENCH_VERBOSE=1: a recorder whose figures do not add up has its standard error copied to ours.
// Binds the default grid 25100-25406: run it alone on the machine (make bench takes the lock).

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

struct Options {
    RecorderSetup recorder;
    bool quick = false;
    std::vector<bool> rawModes{false, true};
    bool fixed = false;
    Point only{28, 100000};
    double seconds = 3;
    int runs = 1;
};

void printRow(const Point& p, const char* who, const Outcome& o, const Outcome* bare)
{
    double loss = o.sent ? 100.0 * double(o.sent - o.recorded) / double(o.sent) : 0;
    double perMillion = o.recorded ? o.cpuSeconds / (double(o.recorded) / 1e6) : 0;
    std::string drops = o.dropped < 0 ? "n/a" : std::to_string(o.dropped);
    std::string note = o.lost ? "lost " + std::to_string(o.lost) + (o.note.empty() ? "" : "; ") + o.note : o.note;
    if (o.lateBytes > 0)
        note += (note.empty() ? "" : "; ") + std::to_string(o.lateBytes) + " bytes written later than 1 s";
    std::string ratio;
    if (bare && bare->recorded && bare->cpuSeconds > 0) {
        char text[32];
        std::snprintf(text, sizeof text, "%.2fx", perMillion / (bare->cpuSeconds / (double(bare->recorded) / 1e6)));
        ratio = text;
    }
    std::printf("| %2d ports %7ld/s%s%s | %-8s | %8.0f | %9ld | %9ld | %8s | %7.3f %% | %6.3f %6s | %2d/%-2d | "
                "%2d/%-2d | %s | %s\n",
        p.ports, p.rate, p.bundle > 1 ? (" b" + std::to_string(p.bundle)).c_str() : "",
        p.forward ? " fwd" : (p.control ? " ctl" : ""), who, o.rate, o.sent, o.recorded, drops.c_str(), loss,
        perMillion, ratio.c_str(), o.portsInOrder, p.ports, o.portsComplete, p.ports, o.lossFree() ? "yes" : "no",
        note.c_str());
    std::fflush(stdout);
}

void printRowHeader()
{
    std::printf("| point | receiver | reached/s | sent | recorded | kernel drops | loss | CPU s/M msgs | order | "
                "compl | loss-free | note |\n|---|---|---|---|---|---|---|---|---|---|---|---|\n");
}

std::string ceilingText(const Ceiling& c)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.0fk%s", double(c.rate) / 1000, c.senderLimited ? " sender-limited" : "");
    return text;
}

// Searches both receivers at one point, a rate of each in turn; prints the row.
void searchPoint(const char* name, const Point& point, const SearchPlan& plan, const RecorderSetup& setup,
    const Cpus& cpus, double target)
{
    auto at = [&point](long rate) {
        Point p = point;
        p.rate = rate;
        return p;
    };
    CeilingSearch bare(plan, [&](long rate) { return runBare(at(rate), plan.seconds, cpus); });
    CeilingSearch rec(plan, [&](long rate) { return runRecorder(setup, at(rate), plan.seconds, cpus); });
    while (!bare.done() || !rec.done()) {
        bare.step();
        rec.step();
        std::fprintf(stderr, "%s%s: bare %s | recorder %s\n", name, setup.raw ? " raw" : "",
            bare.result().trail.c_str(), rec.result().trail.c_str());
    }
    const Ceiling& b = bare.result();
    const Ceiling& r = rec.result();
    const bool bothSender = b.senderLimited && r.senderLimited;
    const double ratio = b.rate ? double(r.rate) / double(b.rate) : 0;
    std::string verdict = bothSender
        ? (r.rate >= long(0.95 * double(b.rate)) ? "0 loss at the sender's maximum" : "below the sender's maximum")
        : (ratio >= target ? "PASS" : "FAIL");
    std::printf("| %s | %s | %s | %s | %.2f | %.2f: %s | %.0f + %.0f s |\n", name, setup.raw ? "--raw" : "plain",
        ceilingText(b).c_str(), ceilingText(r).c_str(), ratio, target, verdict.c_str(), b.seconds, r.seconds);
    std::printf("|   | trail | bare: %s | recorder: %s | | | |\n", b.trail.c_str(), r.trail.c_str());
    std::fflush(stdout);
}

// CPU per message on one port at 800 k msg/s, recorder against bare; two runs of each.
void cpuPoint(const SearchPlan& plan, const RecorderSetup& setup, const Cpus& cpus)
{
    const Point point{1, 800000};
    printRowHeader();
    for (int run = 0; run < 2; ++run) {
        Outcome bare = runBare(point, plan.seconds, cpus);
        printRow(point, "bare", bare, nullptr);
        Outcome rec = runRecorder(setup, point, plan.seconds, cpus);
        printRow(point, setup.raw ? "zen raw" : "zentrel", rec, &bare);
    }
}

// One port at 100 k msg/s without and with a control port: what deciding takes by arrival time costs.
void controlPoint(const SearchPlan& plan, const RecorderSetup& setup, const Cpus& cpus)
{
    Point plain{1, 100000};
    Point controlled = plain;
    controlled.control = true;
    printRowHeader();
    for (int run = 0; run < 2; ++run) {
        Outcome bare = runBare(plain, plan.seconds, cpus);
        printRow(plain, "bare", bare, nullptr);
        for (const Point& point : {plain, controlled}) {
            Outcome rec = runRecorder(setup, point, plan.seconds, cpus);
            printRow(point, setup.raw ? "zen raw" : "zentrel", rec, &bare);
        }
    }
}

int usage()
{
    std::fprintf(stderr,
        "usage: zentrel-capture-bench --recorder PATH [--quick] [--raw | --no-raw] [--scratch DIR]\n"
        "                             [--only PORTSxRATE[bN][fwd][ctl] [--seconds S] [--runs N] [--perf FILE]]\n");
    return 2;
}

bool parsePoint(const std::string& text, Point& p)
{
    p = Point{};
    if (std::sscanf(text.c_str(), "%dx%ld", &p.ports, &p.rate) != 2 || p.ports < 1 || p.ports > 28 || p.rate < 1)
        return false;
    p.forward = text.find("fwd") != std::string::npos;
    p.control = text.find("ctl") != std::string::npos;
    const auto b = text.find('b');
    p.bundle = b == std::string::npos ? 1 : std::atoi(text.c_str() + b + 1);
    return p.bundle >= 1 && p.bundle <= maxBundle;
}

bool parse(int argc, char** argv, Options& o)
{
    const char* tmp = std::getenv("TMPDIR");
    o.recorder.scratch = tmp && *tmp ? tmp : "/var/tmp";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--quick" || arg == "--raw" || arg == "--no-raw") {
            o.quick = o.quick || arg == "--quick";
            if (arg != "--quick")
                o.rawModes = {arg == "--raw"};
            continue;
        }
        if (i + 1 >= argc)
            return false;
        const std::string value = argv[++i];
        if (arg == "--recorder")
            o.recorder.binary = std::filesystem::absolute(value).string();
        else if (arg == "--perf")
            o.recorder.perfData = value;
        else if (arg == "--scratch")
            o.recorder.scratch = value;
        else if (arg == "--seconds")
            o.seconds = std::atof(value.c_str());
        else if (arg == "--runs")
            o.runs = std::atoi(value.c_str());
        else if (arg == "--only" && parsePoint(value, o.only))
            o.fixed = true;
        else
            return false;
    }
    return !o.recorder.binary.empty() && std::filesystem::exists(o.recorder.binary) && o.seconds > 0 && o.seconds <= 60
        && o.runs >= 1 && o.runs <= 10;
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    const char* quickEnv = std::getenv("ZENTREL_BENCH_QUICK");
    options.quick = quickEnv && *quickEnv && std::string(quickEnv) != "0";
    if (!parse(argc, argv, options))
        return usage();
    ::signal(SIGPIPE, SIG_IGN);

    long cpuCount = ::sysconf(_SC_NPROCESSORS_ONLN);
    Cpus cpus;
    if (cpuCount >= 4) {
        cpus.receiver = {0, 1};
        for (int c = 2; c < cpuCount; ++c)
            cpus.sender.push_back(c);
    }
    const char* pinning = cpus.receiver.empty() ? "not pinned" : "receivers on CPUs 0-1, sender on the others";
    if (options.fixed) {
        std::printf("recorder %s; %.1f s per run; %ld CPUs, %s\n", options.recorder.binary.c_str(), options.seconds,
            cpuCount, pinning);
        printRowHeader();
        for (bool raw : options.rawModes) {
            RecorderSetup setup = options.recorder;
            setup.raw = raw;
            for (int run = 0; run < options.runs; ++run) {
                Outcome bare = runBare(options.only, options.seconds, cpus);
                printRow(options.only, "bare", bare, nullptr);
                Outcome rec = runRecorder(setup, options.only, options.seconds, cpus);
                printRow(options.only, raw ? "zen raw" : "zentrel", rec, &bare);
            }
        }
        return 0;
    }
    SearchPlan plan;
    if (options.quick) {
        plan.seconds = 3;
        plan.runs = 1;
        plan.resolution = 0.10;
    }
    std::printf("ceiling search: recorder %s, data under %s; %.0f s per run, %d loss-free run%s per rate, %.0f %% "
                "resolution; %ld CPUs, %s\n",
        options.recorder.binary.c_str(), options.recorder.scratch.c_str(), plan.seconds, plan.runs,
        plan.runs > 1 ? "s" : "", plan.resolution * 100, cpuCount, pinning);
    std::printf("| point | mode | bare ceiling msg/s | recorder ceiling msg/s | ratio | target | search time |\n"
                "|---|---|---|---|---|---|---|\n");
    for (bool raw : options.rawModes) {
        RecorderSetup setup = options.recorder;
        setup.raw = raw;
        const double target = raw ? 0.8 : 0.9;
        SearchPlan a = plan, b = plan, c = plan;
        a.startRate = 400000;
        b.startRate = 1600000;
        c.startRate = 200000;
        searchPoint("(a) 28 ports", Point{28, 0}, a, setup, cpus, target);
        searchPoint("(b) 28 ports, bundles of 20", Point{28, 0, false, 20}, b, setup, cpus, target);
        searchPoint("(c) 1 port", Point{1, 0}, c, setup, cpus, target);
    }
    for (bool raw : options.rawModes) {
        RecorderSetup setup = options.recorder;
        setup.raw = raw;
        std::printf("\n(c) CPU per message, 1 port at 800k msg/s%s (target: recorder at most 1.3x bare):\n",
            raw ? ", --raw" : "");
        cpuPoint(plan, setup, cpus);
    }
    std::printf("\n(c) the cost of a control port, 1 port at 100k msg/s: --ports, then --ports with --control:\n");
    controlPoint(plan, options.recorder, cpus);
    const double idle = idleRecorderCpu(options.recorder, 10, cpus);
    std::printf("\nidle: 28 ports, nothing arriving, 10 s: %.3f CPU-s, %.2f %% of one core (target: at most 0.5 %%)\n",
        idle, idle * 10);
    std::printf("loss-free: every message sent recorded in order, all in the dump file 1 s after the sender "
                "stopped, and the summary's figures adding up;\nsender-limited: the sender could not pace the "
                "rate asked, and the receiver lost nothing at what it reached\n");
    return 0;
}
