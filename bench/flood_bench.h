#pragma once
// zentrel-flood-bench's parts: one run of the real recorder under a flood of
// large datagrams on a grid of ports, ended by /STOP then SIGTERM, by SIGTERM
// while it records, or by SIGKILL; what the run measured.
// Errors: a run that cannot be made sets Result::ran false and says why in Result::note.

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace zentrel::bench::flood {

enum class Ending {
    stop,  // "/STOP" after the flood, then SIGTERM with nothing recording
    term,  // SIGTERM while the recording still runs
    kill,  // SIGKILL while the recording still runs
};

struct Setup {
    std::string recorder;                // the executable
    std::vector<std::string> extraArgs;  // passed to it after --data
    std::string scratch;                 // parent of the run's temporary folder
    int ports = 7;                       // at most 100, or a multiple of 100
    long rate = 20000;                   // datagrams per second, all ports together
    double seconds = 12;
    std::size_t size = 65500;  // bytes per datagram, a multiple of 4
    int senders = 4;
    long ceilingKiB = 2L << 20;  // the flood stops past this resident size, the recorder is killed past twice it
};

struct Result {
    bool ran = false;
    std::string note;
    long sent = 0;     // datagrams the kernel took from the senders
    long refused = 0;  // datagrams the kernel refused to send
    double floodSeconds = 0;
    bool cut = false;         // the flood was stopped at the ceiling
    long peakKiB = 0;         // the larger of VmHWM and the 50 ms samples of VmRSS
    double stopSeconds = -1;  // "/STOP" to the "zentrel: closed" line
    double termSeconds = -1;  // SIGTERM to the exit
    int exitStatus = -1;      // exit code or 128 + signal
    long received = -1;       // the summary's total line
    long dropped = -1;        // the summary's, or /proc/net/udp's just before SIGKILL
    long records = -1;        // the closed line's, or counted in the dump after SIGKILL
    long lost = -1;           // the summary's: datagrams the buffer limit left out
};

// The ports of the grid the configuration file gives for setup.ports.
std::vector<int> floodPorts(int ports);
Result runFlood(const Setup& setup, Ending ending);

// The first " --buffer-limit VALUE" among args in KiB (K, M, G suffixes), or fallback.
long bufferLimitKiB(const std::vector<std::string>& args, long fallback);

}  // namespace zentrel::bench::flood
