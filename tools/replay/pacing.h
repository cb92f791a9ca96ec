// zentrel-replay's clock: the time now and the wait for a send time.
#pragma once

#include <time.h>

#include <cstdint>

#include "replay.h"

namespace zentrel::replay {

// Nanoseconds on clock.
int64_t nowNs(clockid_t clock = CLOCK_MONOTONIC);

// Whether the options' stop flag is set (by a signal).
bool stopped(const Options& o);

// Sleeps until shortly before deadline (CLOCK_MONOTONIC ns), then yields and spins to it, o.spinNs
// before it; returns at once when stopped.
void waitUntil(int64_t deadline, const Options& o);

}  // namespace zentrel::replay
