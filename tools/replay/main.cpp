// zentrel-replay: sends the messages of zentrel dump files again.
#include <csignal>
#include <cstdio>
#include <string>

#include "cli.h"
#include "replay.h"
#include "replay_cli.h"
#include "input_kind.h"
#include "shared_options.h"
#include "time_range.h"

using namespace zentrel;

namespace {

// Set by onSignal and polled through opt.stop. volatile sig_atomic_t is the plain type that a
// signal handler may portably write.
volatile std::sig_atomic_t stopRequested = 0;
void onSignal(int)
{
    stopRequested = 1;
}

// A negative totalMs means that the length is not known, and the second part is left off. With
// sent 12, reachedMs 1500 and totalMs 60000 the line is "12 sent, at 1.5 s of 60.0 s".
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

// Settles the command line, the target and the time range before replay::run starts, so a usage
// error is reported with nothing sent yet.
int main(int argc, char** argv)
{
    using replay::program;
    replay::CommandLine st = replay::parseCommandLine(argc, argv);
    if (st.action == cli::Action::usageError) {
        std::fprintf(stderr, "%s\n", st.error.c_str());
        return 2;
    }
    if (st.action != cli::Action::run)
        return cli::finishOutput(program, cli::printEnding(program, st.action, replay::helpText()));
    replay::Options& opt = st.opt;
    std::string err;
    if (st.host && !replay::resolveTarget(*st.host, opt, err))
        return cli::usageError(program, "invalid host '" + cli::escapeControlChars(*st.host) + "': " + err);
    if (st.multicast && !replay::setMulticastTarget(*st.multicast, opt, err))
        return cli::usageError(
            program, "invalid multicast group '" + cli::escapeControlChars(*st.multicast) + "': " + err);

    struct sigaction sa { };
    // sa_flags stays 0, without SA_RESTART, so a signal breaks off a blocking call such as opening
    // a FIFO instead of letting it resume.
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    opt.stop = &stopRequested;

    // an absolute time selects only in captures, the elapsed field only in dumps
    if (opt.range.absolute() || opt.range.elapsed())
        for (const std::string& f : st.files) {
            // A stop during these checks is a normal end, with exit code 0.
            if (stopRequested)
                return 0;
            if (const std::string why = cli::refusal(opt.range, cli::isCaptureFile(f)); !why.empty())
                return cli::usageError(program, cli::escapeName(f) + ": " + why);
        }

    cli::Progress progress(program);
    if (st.dryRun)
        opt.dryRun = [](replay::Planned p) {
            p.what = cli::escapeControlChars(p.what);  // addresses are raw bytes
            const std::string line = replay::plannedLine(p) + "\n";
            cli::writeOut(line.data(), line.size());
        };
    else
        progress.start(std::string(), 0);
    // This callback and the next refer to progress, which therefore has to outlive replay::run.
    // The progress line is cleared first so that the message does not run into it.
    opt.error = [&](const std::string& line) {
        progress.clear();
        std::fprintf(stderr, "%s: %s\n", program, line.c_str());
    };
    opt.progress = [&](const replay::Progress& p) {
        if (progress.due())
            progress.show(progressLine(p));
    };
    replay::Stats stats;
    // Gives 1 when a file could not be opened or read or when sending failed; a stop by signal
    // alone gives 0.
    int rc = replay::run(st.files, opt, stats);
    progress.finish();
    // The plan lines are this run's output, so finishOutput gets to decide the exit code after the
    // last of them.
    if (st.dryRun)
        rc = cli::finishOutput(program, rc);
    std::fprintf(stderr, "%s: %s\n", program, replay::summary(stats).c_str());
    if (st.timing) {
        // The player measures a send against its deadline only when it waited for one, which no
        // send does with --asap.
        if (opt.asap)
            std::fprintf(stderr, "%s: timing: not measured with --asap\n", program);
        else
            std::fprintf(stderr, "%s: %s\n", program, replay::timingReport(stats).c_str());
    }
    return rc;
}
