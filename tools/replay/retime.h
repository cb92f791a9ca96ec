// --retime: the time tags of a replayed bundle moved by the transform that takes its
// recorded time to its send time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zentrel::replay {

// NTP time tag (era 0) of a time in ns since 1970.
uint64_t ntpFromUnixNs(int64_t ns);

// The time tag for a bundle received at receivedNs (since 1970) and sent at sentNs: "immediately"
// (1) stays so; any other keeps its distance to the time received, divided by speed, from the
// time sent.
uint64_t retimeTag(uint64_t tag, int64_t receivedNs, int64_t sentNs, double speed);

// Rewrites in place the time tag of the bundle in data and of every bundle nested in it, by
// retimeTag. A datagram that is no bundle is left as it is; so are the bytes past a damaged
// element. Returns the number of time tags rewritten.
size_t retimeBundles(unsigned char* data, size_t size, int64_t receivedNs, int64_t sentNs, double speed);

}  // namespace zentrel::replay
