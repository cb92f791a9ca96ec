#include "pacing.h"

#include <sched.h>

#include <algorithm>

namespace zentrel::replay {

int64_t nowNs(clockid_t clock)
{
    timespec ts;
    clock_gettime(clock, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

bool stopped(const Options& o)
{
    return o.stop && *o.stop;
}

// Sleeps until shortly before the deadline, then yields and spins to it. A
// sleep lasts 50 ms at most, so that a stop signal that came just before it
// is seen.
void waitUntil(int64_t deadline, const Options& o)
{
    constexpr int64_t maxSleepNs = 50000000;
    while (!stopped(o)) {
        const int64_t now = nowNs();
        const int64_t left = deadline - now;
        if (left <= 0)
            return;
        if (left > o.spinNs) {
            const int64_t wake = std::min(deadline - o.spinNs, now + maxSleepNs);
            timespec ts{time_t(wake / 1000000000), long(wake % 1000000000)};
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
        } else if (left > 20000) {
            sched_yield();
        }
    }
}

}  // namespace zentrel::replay
