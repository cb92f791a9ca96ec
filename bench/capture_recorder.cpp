// The recorder under zentrel-capture-bench's load: a copy of the executable in a
// scratch folder, run headless, ended by SIGTERM; its dump read back with the dump reader.
#include "capture_bench.h"

#include "DumpReader.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;

namespace zentrel::bench {
namespace {

constexpr int controlPort = 25090;
// The forward points' sink: bound by the bench, never read, so the kernel drops what fills it.
constexpr int sinkPort = 25091;

std::vector<std::string> dumpFiles(const std::string& home)
{
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(home + "/data"))
        if (e.path().extension() == ".oscdump")
            files.push_back(e.path().string());
    return files;
}

// Starts ./zentrel in home on the receiver CPUs, without a display, its standard error to stderr.txt.
pid_t startRecorder(const std::string& home, const std::vector<int>& receiverCpus, bool raw, bool forward,
    const std::vector<std::string>& more)
{
    const std::string target = "127.0.0.1:" + std::to_string(sinkPort);
    std::vector<const char*> argv{"./zentrel"};
    for (const std::string& arg : more)
        argv.push_back(arg.c_str());
    if (raw)
        argv.push_back("--raw");
    if (forward) {
        argv.push_back("--forward");
        argv.push_back(target.c_str());
    }
    argv.push_back(nullptr);
    pid_t child = ::fork();
    if (child == 0) {
        pinToCpus(receiverCpus);
        if (::chdir(home.c_str()) != 0)
            std::_Exit(126);
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        int null = ::open("/dev/null", O_WRONLY);
        int err = ::open((home + "/stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(null, 1);
        ::dup2(err, 2);
        ::execv("./zentrel", const_cast<char* const*>(argv.data()));
        std::_Exit(127);
    }
    return child;
}

// Sends "/START" to the control port until a dump file appears (at most 2 s).
void startRecording(const std::string& home)
{
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(controlPort);
    const char start[] = "/START\0\0,\0\0\0";
    for (int i = 0; i < 200 && dumpFiles(home).empty(); ++i) {
        if (i % 20 == 0)
            ::sendto(fd, start, 12, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::close(fd);
}

// The kernel drops and the datagrams lost for want of memory of the summary's total line, when the
// recorder writes one (else -1 and 0), and the datagrams its closed lines say the raw captures took.
long reportedDrops(const std::string& home, long& lost, long& pcapDatagrams, std::string& forwardLine)
{
    long drops = -1;
    lost = 0;
    pcapDatagrams = 0;
    forwardLine.clear();
    std::ifstream errors(home + "/stderr.txt");
    std::string line;
    while (std::getline(errors, line)) {
        // "zentrel: total: received R, rejected J, dropped D, lost L", figures after lost may follow.
        long received = 0, rejected = 0, dropped = 0, lostHere = 0;
        const int read = std::sscanf(line.c_str(), "zentrel: total: received %ld, rejected %ld, dropped %ld, lost %ld",
            &received, &rejected, &dropped, &lostHere);
        if (read >= 3) {
            drops = dropped;
            lost = read == 4 ? lostHere : 0;
        }
        // "zentrel: forward 127.0.0.1:P: sent N, refused R, dropped D"
        if (line.rfind("zentrel: forward ", 0) == 0)
            forwardLine = line.substr(line.find(": sent ") + 2);
        // "zentrel: closed FILE.oscdump: ... records, ... bytes; FILE.pcap: N datagrams"
        std::size_t pcap = line.rfind(".pcap: ");
        if (line.rfind("zentrel: closed ", 0) == 0 && pcap != std::string::npos)
            pcapDatagrams += std::strtol(line.c_str() + pcap + 7, nullptr, 10);
    }
    return drops;
}

// The load's records: sequence in the first value, port index in the second.
void countRecords(const std::string& home, const LoadSent& sent, Outcome& out)
{
    SequenceCheck check(sent.perPort.size());
    std::vector<long> perPort(sent.perPort.size(), 0);
    for (const auto& file : dumpFiles(home)) {
        dump::Reader reader;
        std::string error;
        if (!reader.open(file, error))
            continue;
        dump::Record record;
        dump::ReadError damage;
        dump::Reader::Status status;
        while ((status = reader.next(record, damage)) != dump::Reader::Status::End) {
            if (status != dump::Reader::Status::Record || record.address != "/skeleton/joint"
                || record.values.size() < 2)
                continue;
            ++out.recorded;
            const auto port = static_cast<std::size_t>(record.values[1].integer);
            if (port < perPort.size()) {
                ++perPort[port];
                check.see(port, static_cast<long>(record.values[0].integer));
            }
        }
    }
    check.summarise(sent.perPort, out, perPort);
}

}  // namespace

Outcome runRecorder(const std::string& binary, const Point& point, double seconds, const Cpus& cpus, bool raw)
{
    Outcome out;
    auto ports = gridPorts(point.ports);
    char pattern[] = "/tmp/zentrel-capture-bench-XXXXXX";
    if (!::mkdtemp(pattern)) {
        out.ok = false;
        return out;
    }
    std::string home = pattern;
    fs::copy_file(binary, home + "/zentrel");
    fs::create_directories(home + "/data");
    // Fewer ports: the first of the grid only, with --ports; with a control port started by "/START".
    const bool controlled = point.ports != 28 && point.control;
    std::vector<std::string> args;
    if (point.ports != 28) {
        std::string list;
        for (int port : ports)
            list += (list.empty() ? "" : ",") + std::to_string(port);
        args = {"--ports", list};
    }
    if (controlled)
        args.insert(args.end(), {"--control", std::to_string(controlPort)});
    int sink = -1;
    if (point.forward) {
        sink = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        at.sin_port = htons(sinkPort);
        if (::bind(sink, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
            out.ok = false;
            out.note = "sink port " + std::to_string(sinkPort) + " not bound";
        }
    }
    pid_t child = startRecorder(home, cpus.receiver, raw, point.forward, args);
    if (!waitBound(ports, true, std::chrono::seconds(10))) {
        out.ok = false;
        out.note = "recorder did not bind";
    }
    if (controlled)
        startRecording(home);
    LoadSent sent = loadThenStop(child, ports, point, seconds, cpus.sender, out);
    int status = 0;
    if (!reap(child, out.cpuSeconds, status)) {
        out.ok = false;
        out.note = "recorder did not end on SIGTERM";
    }
    if (sink >= 0)
        ::close(sink);
    long pcapDatagrams = 0;
    std::string forwardLine;
    out.dropped = reportedDrops(home, out.lost, pcapDatagrams, forwardLine);
    countRecords(home, sent, out);
    if (point.forward)
        out.note += (out.note.empty() ? "" : "; ") + std::string("forward ")
            + (forwardLine.empty() ? "line missing" : forwardLine);
    if (raw) {
        // The raw capture takes every datagram of the recording: at least each recorded message.
        out.note += (out.note.empty() ? "" : "; ") + std::string("pcap ") + std::to_string(pcapDatagrams)
            + (pcapDatagrams == out.recorded ? " = recorded" : " != recorded");
    }
    fs::remove_all(home);
    waitBound(ports, false, std::chrono::seconds(5));
    return out;
}

}  // namespace zentrel::bench
