// The loss-free ceiling search of zentrel-capture-bench.
#include "capture_bench.h"

#include <cmath>
#include <cstdio>

namespace zentrel::bench {
namespace {

using clock_type = std::chrono::steady_clock;

// Below this share of the rate asked, the sender is the limit.
constexpr double paced = 0.95;
constexpr long lowestRate = 10000;

std::string thousands(double rate)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.0fk", rate / 1000);
    return text;
}

}  // namespace

bool CeilingSearch::done() const
{
    return finished || found.steps >= plan.maxSteps;
}

// Doubles until a rate fails, halves while none has passed, then takes the geometric mean of the
// two bounds: 100000 passed and 200000 failed give 141421.
long CeilingSearch::nextRate() const
{
    if (found.failedAt == 0)
        return found.rate == 0 ? plan.startRate : 2 * found.rate;
    if (found.rate == 0)
        return found.failedAt / 2;
    return std::lround(std::sqrt(double(found.rate) * double(found.failedAt)));
}

// One rate, tried up to plan.runs times and given up at the first lossy run; the result narrows
// the bounds nextRate() works from.
void CeilingSearch::step()
{
    if (done())
        return;
    const auto began = clock_type::now();
    const long rate = nextRate();
    ++found.steps;
    bool clean = true;
    double reached = 0;
    std::string verdict;
    for (int r = 0; r < plan.runs && clean; ++r) {
        const Outcome o = run(rate);
        // The slowest run counts, so a rate is credited only with what every run reached.
        reached = r == 0 ? o.rate : std::min(reached, o.rate);
        clean = o.lossFree();
        if (!clean) {
            const double loss = o.sent ? 100.0 * double(o.sent - o.recorded) / double(o.sent) : 0;
            char text[96];
            std::snprintf(text, sizeof text, "loss %.3f %%%s%s", loss, o.lateBytes > 0 ? ", late" : "",
                o.accounted ? "" : ", figures do not add up");
            verdict = text;
            if (!o.ok)
                verdict += ", " + o.note;
        }
    }
    // Asked for 200000, a sender below 190000 is short.
    const bool senderShort = reached < paced * double(rate);
    if (clean) {
        // A clean but short run proves only the rate reached, and ends the search since asking for
        // more would not load the receiver harder.
        const long kept = senderShort ? long(reached) : rate;
        found.rate = std::max(found.rate, kept);
        found.senderLimited = senderShort;
        finished = senderShort;
        verdict = senderShort ? "clean, sender-limited at " + thousands(reached) : "clean";
    } else {
        // A lossy run the sender could not pace failed at the rate it reached.
        const long failed = senderShort ? std::max(long(reached), found.rate + 1) : rate;
        // Kept above found.rate by the + 1 and only ever lowered, so the bounds close in.
        found.failedAt = found.failedAt == 0 ? failed : std::min(found.failedAt, failed);
    }
    found.trail += (found.trail.empty() ? "" : "; ") + thousands(double(rate)) + " " + verdict;
    // With a resolution of 0.05, 100000 passed and 104000 failed is close enough.
    if (found.failedAt != 0 && found.rate != 0 && double(found.failedAt) <= double(found.rate) * (1 + plan.resolution))
        finished = true;
    // Stops the halving when even the lowest rate loses; found.rate may then still be 0.
    if (found.failedAt != 0 && found.failedAt <= lowestRate)
        finished = true;
    found.seconds += std::chrono::duration<double>(clock_type::now() - began).count();
}

}  // namespace zentrel::bench
