#pragma once
// zentrel-capture-bench's parts: one measured point, what came of it, and the
// two receivers measured under the same load (a bare recvmmsg receiver, the recorder).
// Errors: a run that fails sets Outcome::ok false and says why in Outcome::note.

#include "load_sender.h"

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace zentrel::bench {

struct Point {
    int ports;
    long rate;
    bool forward = false;  // the recorder also forwards every datagram to a local sink nobody reads
    bool control = false;  // fewer than 28 ports: recorded between /START and /STOP on a control port
};

struct Outcome {
    long sent = 0;
    double rate = 0;  // reached by the sender
    long recorded = 0;
    long dropped = -1;  // -1: not reported
    long lost = 0;      // received but dropped by the recorder for want of memory
    double cpuSeconds = 0;
    int portsInOrder = 0;
    int portsComplete = 0;
    bool ok = true;
    std::string note;
};

// Where each receiver runs and where the sender runs; both empty: not pinned.
struct Cpus {
    std::vector<int> receiver;
    std::vector<int> sender;
};

// The first count ports of the default grid, 25100-25106, 25200-25206, ...
std::vector<int> gridPorts(int count);
// Waits until every port is bound (or, with bound false, free) per /proc/net/udp.
bool waitBound(const std::vector<int>& ports, bool bound, std::chrono::milliseconds timeout);
// Waits for the child with a bound; SIGKILL after the timeout. CPU seconds of the child.
bool reap(pid_t child, double& cpu, int& status);
// Sends the point's load from the sender CPUs, lets the receiver drain, then ends it with SIGTERM.
LoadSent loadThenStop(pid_t receiver, const std::vector<int>& ports, const Point& point, double seconds,
    const std::vector<int>& senderCpus, Outcome& out);

// Per port: sequences seen in order, and whether 0..expected-1 all arrived.
struct SequenceCheck {
    std::vector<long> nextSeq;
    std::vector<char> inOrder;  // one byte per port: threads write their own
    explicit SequenceCheck(std::size_t ports) : nextSeq(ports, 0), inOrder(ports, true) { }
    void see(std::size_t port, long seq);
    void summarise(const std::vector<long>& sent, Outcome& out, const std::vector<long>& perPort) const;
};

Outcome runBare(const Point& point, double seconds, const Cpus& cpus);
// With raw, the recorder runs with --raw and the note compares its .pcap's datagrams with the records.
// A forward point runs it with --forward to a socket bound here and never read; the note gives its forward line.
Outcome runRecorder(const std::string& binary, const Point& point, double seconds, const Cpus& cpus, bool raw);

}  // namespace zentrel::bench
