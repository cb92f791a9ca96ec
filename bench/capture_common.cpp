/*
 * Shared steps of a capture bench run: finding in the kernel's table which UDP ports are bound,
 * loading a receiver process and stopping it, and measuring its CPU time. A run calls waitBound
 * first, then loadThenStop, which ends by sending SIGTERM, then reap to collect the exit.
 * SequenceCheck takes the sequence numbers port by port and adds its counts to the Outcome that
 * loadThenStop filled.
 */
#include "capture_bench.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <thread>

namespace zentrel::bench {
namespace {

using clock_type = std::chrono::steady_clock;

std::set<int> udpPortsBound()
{
    std::set<int> ports;
    std::ifstream in("/proc/net/udp");
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream row(line);
        std::string slot, local;
        row >> slot >> local;
        // The port is in hex after the colon: 0100007F:620C gives 25100.
        auto colon = local.find(':');
        if (colon != std::string::npos)
            ports.insert(std::stoi(local.substr(colon + 1), nullptr, 16));
    }
    return ports;
}

}  // namespace

std::vector<int> gridPorts(int count)
{
    std::vector<int> ports;
    for (int streamer = 1; streamer <= 4; ++streamer)
        for (int skeleton = 0; skeleton <= 6; ++skeleton)
            ports.push_back(25000 + 100 * streamer + skeleton);
    // Cuts the 28 ports to the first count: 9 leaves 25100 to 25106, 25200 and 25201.
    ports.resize(static_cast<std::size_t>(count));
    return ports;
}

// With bound false it waits until every port is free again, so that the next run can bind them.
bool waitBound(const std::vector<int>& ports, bool bound, std::chrono::milliseconds timeout)
{
    auto deadline = clock_type::now() + timeout;
    while (clock_type::now() < deadline) {
        auto now = udpPortsBound();
        bool all = true;
        for (int p : ports)
            all = all && (now.count(p) > 0) == bound;
        if (all)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// On a timeout the child is killed and waited for, so no zombie stays, and cpu keeps the caller's
// value.
bool reap(pid_t child, double& cpu, int& status)
{
    auto deadline = clock_type::now() + std::chrono::seconds(15);
    rusage usage{};
    while (clock_type::now() < deadline) {
        pid_t r = ::wait4(child, &status, WNOHANG, &usage);
        if (r == child) {
            cpu = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
                + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(child, SIGKILL);
    ::wait4(child, &status, 0, &usage);
    return false;
}

LoadSent loadThenStop(pid_t receiver, const std::vector<int>& ports, const Point& point, double seconds,
    const std::vector<int>& senderCpus, Outcome& out, const std::function<void()>& atDrained)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    pinToCpus(senderCpus);
    LoadPlan plan;
    plan.ports = ports;
    plan.rate = point.rate;
    plan.count = long(double(point.rate) * seconds);
    plan.maxSeconds = seconds * 3;
    plan.cpus = senderCpus;
    plan.bundle = point.bundle;
    plan.threads = 8;  // so that the sender is the limit as rarely as the machine allows
    LoadSent sent = sendLoad(plan);
    out.sent = sent.total;
    // Failed sends never reached the receiver; accounts() compares this figure with received plus
    // dropped.
    out.datagrams = sent.datagrams - sent.failedDatagrams;
    out.rate = double(sent.total) / sent.seconds;
    // Time for the receiver to drain its backlog. atDrained must run before SIGTERM: runRecorder
    // takes the dump size there and counts what is written later as late bytes.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (atDrained)
        atDrained();
    ::kill(receiver, SIGTERM);
    return sent;
}

double processCpuSeconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Fields after the command, which ends at the last ')': state is field 3, utime 14, stime 15.
    const auto close = text.rfind(')');
    if (close == std::string::npos)
        return -1;
    // Skips the ')' and the space after it, so the first field read is number 3.
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14)
            utime = std::stol(field);
        else if (i == 15)
            stime = std::stol(field);
    }
    return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

// Gaps pass, repeats and steps back do not: 5, 7 stays in order, 5, 5 does not.
void SequenceCheck::see(std::size_t port, long seq)
{
    if (port >= nextSeq.size())
        return;
    if (seq < nextSeq[port])
        inOrder[port] = false;
    nextSeq[port] = seq + 1;
}

void SequenceCheck::summarise(const std::vector<long>& sent, Outcome& out, const std::vector<long>& perPort) const
{
    for (std::size_t p = 0; p < nextSeq.size(); ++p) {
        out.portsInOrder += inOrder[p] ? 1 : 0;
        // In order means no repeats, so an equal count shows that nothing is missing.
        out.portsComplete += inOrder[p] && perPort[p] == sent[p] ? 1 : 0;
    }
}

}  // namespace zentrel::bench
