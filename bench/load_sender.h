#pragma once
// The one load generator of the benchmarks: paced UDP datagrams to 127.0.0.1.
// Each message is /skeleton/joint ,iifff, 44 bytes: its sequence number on its
// port (from 0), the port's index in the list, then three floats. A datagram
// holds one message, or a bundle of up to 40; datagrams go to the ports in turn.
// Errors: none are thrown; messages the kernel refused are counted in `failed`.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zentrel::bench {

constexpr std::size_t loadMessageSize = 44;
constexpr std::size_t sequenceOffset = 24;  // of the first int in a message
constexpr int maxBundle = 40;

struct LoadPlan {
    std::vector<int> ports;
    long rate = 10000;         // messages per second, all ports together
    long count = 100000;       // messages in all
    double maxSeconds = 3600;  // sending ends here even if count is not reached
    int bundle = 1;            // messages per datagram; above 1 they go in a bundle
    std::vector<int> cpus;     // CPUs for the sender threads; empty: one thread, unpinned
    int threads = 4;           // sender threads at most (and at most one per port, one per two CPUs plus one)
};

struct LoadSent {
    std::vector<long> perPort;  // messages the kernel took, by port index
    long total = 0;
    long datagrams = 0;  // built, refused ones included
    long failed = 0;     // messages in datagrams the kernel refused
    long failedDatagrams = 0;
    double seconds = 0;
};

// Sends the plan from up to plan.threads threads, each owning whole ports so that
// each port's sequence leaves in order.
LoadSent sendLoad(const LoadPlan& plan);

// Pins the calling thread to cpus; nothing when empty.
void pinToCpus(const std::vector<int>& cpus);

// The big-endian 32-bit word at `at`.
std::uint32_t readBigEndian(const char* at);

}  // namespace zentrel::bench
