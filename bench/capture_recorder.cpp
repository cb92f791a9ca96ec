// The recorder under zentrel-capture-bench's load: run headless with --data in a scratch folder
// on disk, on the default grid or on --ports (no control port: it records at once; the ctl points
// with --control, from a /START), ended by SIGTERM; its dump read back with the dump reader.
#include "capture_bench.h"

#include "DumpReader.h"
#include "recorder_child.h"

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
#include <map>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace zentrel::bench {
namespace {

// The forward points' sink: bound by the bench, never read, so the kernel drops what fills it.
constexpr int sinkPort = 25091;
// The control port of the points recorded from /START on.
constexpr int controlPort = 25090;

std::vector<std::string> dumpFiles(const std::string& data)
{
    std::vector<std::string> files;
    std::error_code ignored;
    for (const auto& e : fs::directory_iterator(data, ignored))
        if (e.path().extension() == ".oscdump")
            files.push_back(e.path().string());
    return files;
}

long dumpBytes(const std::string& data)
{
    long bytes = 0;
    std::error_code ignored;
    for (const auto& file : dumpFiles(data))
        bytes += static_cast<long>(fs::file_size(file, ignored));
    return bytes;
}

std::string readText(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Sends "/START" to the control port until a dump file appears in data (at most 2 s).
void startRecording(const std::string& data)
{
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(controlPort);
    const char start[] = "/START\0\0,\0\0\0";
    for (int i = 0; i < 200 && dumpFiles(data).empty(); ++i) {
        if (i % 20 == 0)
            ::sendto(fd, start, 12, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::close(fd);
}

// Starts the recorder in home on the receiver CPUs, without a display, its standard error to stderr.txt.
pid_t startRecorder(const RecorderSetup& setup, const std::string& home, const std::vector<int>& ports,
    const std::vector<int>& receiverCpus, bool forward, bool control)
{
    std::vector<std::string> args{setup.binary, "--data", home + "/data"};
    if (control)
        args.insert(args.end(), {"--control", std::to_string(controlPort)});
    if (ports.size() != 28) {
        std::string list;
        for (int p : ports)
            list += (list.empty() ? "" : ",") + std::to_string(p);
        args.insert(args.end(), {"--ports", list});
    }
    if (setup.raw)
        args.push_back("--raw");
    if (forward)
        args.insert(args.end(), {"--forward", "127.0.0.1:" + std::to_string(sinkPort)});
    pid_t child = ::fork();
    if (child == 0) {
        pinToCpus(receiverCpus);
        execRecorder(home, home + "/stderr.txt", args);
    }
    return child;
}

// Until the recorder says it records (at most 10 s).
bool waitRecording(const std::string& home)
{
    for (int i = 0; i < 1000; ++i) {
        if (readText(home + "/stderr.txt").find("zentrel: recording to") != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The figures of the summary's total line, "zentrel: total: received R, rejected J, dropped D, lost L, ...".
std::map<std::string, long> totalFigures(const std::string& err)
{
    std::map<std::string, long> figures;
    std::istringstream lines(err);
    std::string line;
    const std::string prefix = "zentrel: total: ";
    while (std::getline(lines, line)) {
        if (line.rfind(prefix, 0) != 0)
            continue;
        figures.clear();
        std::istringstream items(line.substr(prefix.size()));
        std::string item;
        while (std::getline(items, item, ',')) {
            std::istringstream pair(item);
            std::string name;
            long value = 0;
            if (pair >> name >> value)
                figures[name] = value;
        }
    }
    return figures;
}

// Whether the summary adds up against what was sent: datagrams sent = received + dropped, and the
// datagrams received less those rejected, lost or otherwise left out hold the records (a bundle's
// messages each a record; the last datagram of each of the (up to 8) sender threads may hold fewer).
bool accounts(const std::map<std::string, long>& f, const Outcome& out, const Point& point, std::string& note)
{
    auto value = [&f](const char* name) { return f.count(name) ? f.at(name) : 0L; };
    if (!f.count("received") || !f.count("dropped")) {
        note = "no total line";
        return false;
    }
    long leftOut = 0;
    for (const auto& [name, v] : f)
        if (name != "received" && name != "dropped" && name != "filtered")
            leftOut += v;
    const long kept = value("received") - leftOut;
    const long shortfall = kept * point.bundle - out.recorded;
    const bool adds = out.datagrams == value("received") + value("dropped") && shortfall >= 0
        && shortfall < (point.bundle == 1 ? 1 : 8L * point.bundle);
    if (!adds)
        note = "sent " + std::to_string(out.datagrams) + " datagrams, received " + std::to_string(value("received"))
            + ", dropped " + std::to_string(value("dropped")) + ", left out " + std::to_string(leftOut);
    return adds;
}

// The datagrams the closed lines say the raw captures took.
long pcapDatagrams(const std::string& err)
{
    long datagrams = 0;
    std::istringstream lines(err);
    std::string line;
    while (std::getline(lines, line)) {
        // "zentrel: closed FILE.oscdump: ... records, ... bytes; FILE.pcap: N datagrams"
        const std::size_t pcap = line.rfind(".pcap: ");
        if (line.rfind("zentrel: closed ", 0) == 0 && pcap != std::string::npos)
            datagrams += std::strtol(line.c_str() + pcap + 7, nullptr, 10);
    }
    return datagrams;
}

// The load's records: sequence in the first value, port index in the second.
void countRecords(const std::string& data, const LoadSent& sent, Outcome& out)
{
    SequenceCheck check(sent.perPort.size());
    std::vector<long> perPort(sent.perPort.size(), 0);
    for (const auto& file : dumpFiles(data)) {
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

int bindSink()
{
    int sink = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    at.sin_port = htons(sinkPort);
    if (::bind(sink, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
        ::close(sink);
        return -1;
    }
    return sink;
}

void noteAfter(Outcome& out, const std::string& text)
{
    out.note += (out.note.empty() ? "" : "; ") + text;
}

// A scratch folder under setup.scratch with an empty data folder; empty when none can be made.
std::string makeHome(const RecorderSetup& setup)
{
    std::string pattern = setup.scratch + "/zentrel-capture-bench-XXXXXX";
    if (!::mkdtemp(pattern.data()))
        return "";
    fs::create_directories(pattern + "/data");
    return pattern;
}

// `perf record -g` of pid for seconds into file, as a child; -1 when it cannot start.
pid_t startProfile(pid_t pid, const std::string& file, double seconds)
{
    const std::string target = std::to_string(pid);
    const std::string length = std::to_string(seconds);
    pid_t child = ::fork();
    if (child == 0) {
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execlp("perf", "perf", "record", "-g", "-o", file.c_str(), "-p", target.c_str(), "--", "sleep",
            length.c_str(), static_cast<char*>(nullptr));
        std::_Exit(127);
    }
    return child;
}

}  // namespace

Outcome runRecorder(const RecorderSetup& setup, const Point& point, double seconds, const Cpus& cpus)
{
    Outcome out;
    auto ports = gridPorts(point.ports);
    const std::string home = makeHome(setup);
    if (home.empty()) {
        out.ok = false;
        out.note = "no scratch folder in " + setup.scratch;
        return out;
    }
    const std::string data = home + "/data";
    int sink = point.forward ? bindSink() : -1;
    if (point.forward && sink < 0)
        noteAfter(out, "sink port " + std::to_string(sinkPort) + " not bound");
    pid_t child = startRecorder(setup, home, ports, cpus.receiver, point.forward, point.control);
    const bool bound = waitBound(ports, true, std::chrono::seconds(10));
    if (bound && point.control)
        startRecording(data);
    if (!bound || !waitRecording(home)) {
        out.ok = false;
        noteAfter(out, "recorder did not start recording");
    }
    const pid_t profile = setup.perfData.empty() ? -1 : startProfile(child, setup.perfData, seconds);
    long drainedBytes = 0;
    LoadSent sent
        = loadThenStop(child, ports, point, seconds, cpus.sender, out, [&] { drainedBytes = dumpBytes(data); });
    int status = 0;
    if (!reap(child, out.cpuSeconds, status)) {
        out.ok = false;
        noteAfter(out, "recorder did not end on SIGTERM");
    }
    if (sink >= 0)
        ::close(sink);
    if (profile > 0) {
        double ignored = 0;
        reap(profile, ignored, status);
    }
    out.lateBytes = dumpBytes(data) - drainedBytes;
    countRecords(data, sent, out);
    const std::string err = readText(home + "/stderr.txt");
    const auto figures = totalFigures(err);
    out.dropped = figures.count("dropped") ? figures.at("dropped") : -1;
    out.lost = figures.count("lost") ? figures.at("lost") : 0;
    std::string why;
    out.accounted = accounts(figures, out, point, why);
    if (!out.accounted) {
        noteAfter(out, "figures: " + why);
        if (std::getenv("ZENTREL_BENCH_VERBOSE"))
            std::fprintf(stderr, "%s", err.c_str());
    }
    if (point.forward) {
        const auto at = err.find("zentrel: forward ");
        noteAfter(out, at == std::string::npos ? "forward line missing" : err.substr(at, err.find('\n', at) - at));
    }
    if (setup.raw) {
        // The raw capture takes every datagram of the recording.
        const long pcap = pcapDatagrams(err);
        const long expected = (out.recorded + point.bundle - 1) / point.bundle;
        noteAfter(out, "pcap " + std::to_string(pcap) + (pcap >= expected ? " datagrams" : " datagrams, too few"));
    }
    fs::remove_all(home);
    waitBound(ports, false, std::chrono::seconds(5));
    return out;
}

double idleRecorderCpu(const RecorderSetup& setup, double seconds, const Cpus& cpus)
{
    const std::string home = makeHome(setup);
    if (home.empty())
        return -1;
    auto ports = gridPorts(28);
    pid_t child = startRecorder(setup, home, ports, cpus.receiver, false, false);
    double used = -1;
    if (waitRecording(home) && waitBound(ports, true, std::chrono::seconds(10))) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const double before = processCpuSeconds(child);
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        const double after = processCpuSeconds(child);
        if (before >= 0 && after >= 0)
            used = after - before;
    }
    ::kill(child, SIGTERM);
    double cpu = 0;
    int status = 0;
    reap(child, cpu, status);
    fs::remove_all(home);
    waitBound(ports, false, std::chrono::seconds(5));
    return used;
}

}  // namespace zentrel::bench
