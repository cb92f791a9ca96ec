#pragma once
// zentrel-capture-bench's parts: one measured run, what came of it, the two receivers
// measured under the same load (a bare recvmmsg receiver, the recorder), and the search
// for each receiver's loss-free ceiling.
// Errors: a run that fails sets Outcome::ok false and says why in Outcome::note.

#include "load_sender.h"

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace zentrel::bench {

struct Point {
    int ports;
    long rate;             // messages per second, all ports together
    bool forward = false;  // the recorder also forwards every datagram to a local sink nobody reads
    int bundle = 1;        // messages per datagram; above 1 in a bundle
    bool control = false;  // recorded from /START on, with a control port: datagrams carry their arrival time
};

struct Outcome {
    long sent = 0;  // messages the kernel took
    long datagrams = 0;
    double rate = 0;  // messages per second reached by the sender
    long recorded = 0;
    long dropped = -1;  // datagrams; -1: not reported
    long lost = 0;      // received but dropped by the recorder for want of memory
    double cpuSeconds = 0;
    int portsInOrder = 0;
    int portsComplete = 0;
    // The recorder's: bytes its dump file gained later than 1 s after the sender stopped (-1: unknown), and
    // whether its summary's figures add up (sent = received + dropped; received = kept + rejected + lost ...).
    long lateBytes = -1;
    bool accounted = true;
    bool ok = true;
    std::string note;
    // Every sent message recorded, in order, in the file 1 s after the sender stopped, the figures adding up.
    bool lossFree() const
    {
        return ok && sent > 0 && recorded == sent && portsComplete == portsInOrder && lateBytes <= 0 && accounted;
    }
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
// Sends the point's load from the sender CPUs, lets the receiver drain for 1 s, calls atDrained,
// then ends the receiver with SIGTERM.
LoadSent loadThenStop(pid_t receiver, const std::vector<int>& ports, const Point& point, double seconds,
    const std::vector<int>& senderCpus, Outcome& out, const std::function<void()>& atDrained = {});
// CPU seconds (user + system) pid has used so far; -1 when it is gone.
double processCpuSeconds(pid_t pid);

// Per port: sequences seen in order, and whether 0..expected-1 all arrived.
struct SequenceCheck {
    std::vector<long> nextSeq;
    std::vector<char> inOrder;  // one byte per port: threads write their own
    explicit SequenceCheck(std::size_t ports) : nextSeq(ports, 0), inOrder(ports, true) { }
    void see(std::size_t port, long seq);
    void summarise(const std::vector<long>& sent, Outcome& out, const std::vector<long>& perPort) const;
};

// How the recorder runs: with --raw, its data folder under scratch, profiled or not.
struct RecorderSetup {
    std::string binary;
    std::string scratch;
    bool raw = false;
    std::string perfData;  // not empty: `perf record -g` of the recorder while the load runs, into this file
};

Outcome runBare(const Point& point, double seconds, const Cpus& cpus);
// With raw, the recorder runs with --raw and the note compares its .pcap's datagrams with the records.
// A forward point runs it with --forward to a socket bound here and never read; the note gives its forward line.
Outcome runRecorder(const RecorderSetup& setup, const Point& point, double seconds, const Cpus& cpus);
// The recorder on the default grid with nothing arriving: its CPU seconds over `seconds`; -1 if it did not start.
double idleRecorderCpu(const RecorderSetup& setup, double seconds, const Cpus& cpus);

// The rate search: each receiver's highest loss-free rate, to `resolution` (0.05: 5 %).
struct SearchPlan {
    double seconds = 10;  // per run
    int runs = 2;         // loss-free runs a rate needs
    double resolution = 0.05;
    int maxSteps = 12;        // rates tried per receiver
    long startRate = 200000;  // messages per second
};

struct Ceiling {
    long rate = 0;  // the highest rate found loss-free (messages per second; 0: none)
    long failedAt = 0;
    bool senderLimited = false;  // the sender reached no more than `rate`, and it was loss-free there
    int steps = 0;
    double seconds = 0;  // the search's wall time
    std::string trail;   // each rate tried, with its verdict
};

// One run at a rate; the rate the sender reached goes in Outcome::rate.
using RunAt = std::function<Outcome(long rate)>;

// Doubles the rate from plan.startRate until a run loses, then halves the interval between the
// highest loss-free rate and the lowest lossy one (geometrically) until it is within the resolution.
// A rate is loss-free when plan.runs runs in a row are. A loss-free run that the sender could not
// pace (below 95 % of the rate asked) ends the search: the receiver keeps up with the sender.
// step() tries one rate, so two searches can take turns on the same machine.
class CeilingSearch {
public:
    CeilingSearch(const SearchPlan& plan, RunAt run) : plan(plan), run(std::move(run)) { }
    bool done() const;
    void step();
    const Ceiling& result() const { return found; }

private:
    long nextRate() const;
    SearchPlan plan;
    RunAt run;
    Ceiling found;
    bool finished = false;
};

}  // namespace zentrel::bench
