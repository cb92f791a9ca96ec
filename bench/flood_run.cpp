// One flood run: the recorder in a scratch folder, headless, started by "/START";
// sender threads flood its ports while a sampler reads its resident size from /proc
// every 50 ms; then the run's ending, timed. The recorder is ended by its PID only.
#include "flood_bench.h"
#include "flood_process.h"

#include "DumpReader.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace zentrel::bench::flood {
namespace {

// The grid's first data port and its control port: the default grid's for a few ports, else one below 32768.
int basePort(int ports)
{
    // The base itself is not flooded: floodPorts starts 100 above it, so 7 ports are 25100 to
    // 25106.
    return ports <= 7 ? 25000 : 30000;
}

int controlPort(int ports)
{
    return basePort(ports) - 10;
}

// One less than the ports in a row of the grid, as the configuration wants it: 7 ports give 6, 300
// give 99. Callers add the 1 back and divide by it, so ports must be at least 1.
int skeletons(int ports)
{
    return std::min(ports, 100) - 1;
}

void sendTo(int port, const std::string& bytes)
{
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ::close(fd);
}

// The explicit length keeps the embedded NULs, at which a plain C string would end. OSC pads every
// string to a multiple of 4: 8 bytes of address, then 4 of empty type tags.
const std::string startCommand("/START\0\0,\0\0\0", 12);
const std::string stopCommand("/STOP\0\0\0,\0\0\0", 12);

// "/flood ,iis": sequence, port index, then a string filling the datagram to `size` bytes.
std::string floodMessage(std::size_t size)
{
    // Address and type tags take 16 bytes, the two integers 8, left zero here for putWord to fill
    // at 16 and 20. The string starts at 24: size 65500 gives 65475 letters and a NUL. A size
    // below 25 would wrap the unsigned subtraction.
    std::string m("/flood\0\0,iis\0\0\0\0", 16);
    m.append(8, '\0');
    m.append(size - m.size() - 1, 'x');
    m += '\0';
    return m;
}

void putWord(std::string& m, std::size_t at, std::uint32_t value)
{
    value = htonl(value);
    std::memcpy(&m[at], &value, 4);
}

// Shared by all the senders. Relaxed additions are enough, because runFlood reads the totals only
// after joining the threads.
struct Flood {
    std::atomic<long> sent{0};
    std::atomic<long> refused{0};
};

// One sender: the ports with index % senders == who, in turn, paced at its share of the rate.
void sendShare(const Setup& setup, const std::vector<int>& ports, int who, const std::atomic<bool>& over, Flood& flood)
{
    std::vector<std::size_t> mine;
    // With 7 ports and 4 senders, sender 0 takes indexes 0 and 4, sender 3 only index 3. No port
    // has two senders, so each port's sequence leaves in order.
    for (std::size_t i = static_cast<std::size_t>(who); i < ports.size(); i += static_cast<std::size_t>(setup.senders))
        mine.push_back(i);
    // With more senders than ports some get none; going on would divide by a rate of zero.
    if (mine.empty())
        return;
    // Two of 7 ports at 20000/s make about 5714/s, and 68571 datagrams over 12 s.
    const double rate = double(setup.rate) * double(mine.size()) / double(ports.size());
    const long count = long(rate * setup.seconds);
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    int buffer = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    std::string message = floodMessage(setup.size);
    std::vector<std::uint32_t> sequence(mine.size(), 0);
    const auto start = clock_type::now();
    // A sender that falls behind does not sleep and tries to catch up; this bounds the attempt, at
    // 18 s for a 12 s flood.
    const double limit = setup.seconds * 1.5;
    for (long k = 0; k < count && !over && secondsSince(start) < limit; ++k) {
        // Each deadline is counted from the start, not from the previous send, so that
        // oversleeping does not add up and lower the rate.
        std::this_thread::sleep_until(
            start + std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(double(k) / rate)));
        const std::size_t slot = static_cast<std::size_t>(k) % mine.size();
        putWord(message, 16, sequence[slot]);
        putWord(message, 20, static_cast<std::uint32_t>(mine[slot]));
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<std::uint16_t>(ports[mine[slot]]));
        if (::sendto(fd, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to)
            == static_cast<ssize_t>(message.size())) {
            // A refused datagram leaves its number to the port's next one, so refusals make no
            // gaps in the sequence.
            ++sequence[slot];
            flood.sent.fetch_add(1, std::memory_order_relaxed);
        } else {
            flood.refused.fetch_add(1, std::memory_order_relaxed);
        }
    }
    ::close(fd);
}

// Drops the kernel counts on the sockets bound to ports, from /proc/net/udp.
long kernelDrops(const std::vector<int>& ports)
{
    const std::set<int> wanted(ports.begin(), ports.end());
    std::ifstream in("/proc/net/udp");
    std::string line;
    // The first line holds the column titles.
    std::getline(in, line);
    long drops = 0;
    while (std::getline(in, line)) {
        std::istringstream row(line);
        std::string slot, local, field;
        row >> slot >> local;
        // The local address reads as hex address, colon, hex port: 620C is port 25100.
        const auto colon = local.find(':');
        if (colon == std::string::npos || !wanted.count(std::stoi(local.substr(colon + 1), nullptr, 16)))
            continue;
        // The drop count is the last column, so the fields are read through to the end of the row.
        std::string last;
        while (row >> field)
            last = field;
        drops += std::atol(last.c_str());
    }
    return drops;
}

// The number after `key` on the first line of text that starts with `prefix`; -1 if none.
long numberAfter(const std::string& text, const std::string& prefix, const std::string& key)
{
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind(prefix, 0) != 0)
            continue;
        // A line with the prefix but without the key is passed over, and a later one can still
        // match.
        const auto at = line.find(key);
        if (at != std::string::npos)
            return std::atol(line.c_str() + at + key.size());
    }
    return -1;
}

// Counts the /flood records in the folder's dumps by reading them through, for a recorder that was
// killed before it could print its own count. A dump that does not open adds nothing.
long dumpRecords(const std::string& data)
{
    long records = 0;
    for (const auto& entry : fs::directory_iterator(data)) {
        if (entry.path().extension() != ".oscdump")
            continue;
        dump::Reader reader;
        std::string error;
        if (!reader.open(entry.path().string(), error))
            continue;
        dump::Record record;
        dump::ReadError damage;
        dump::Reader::Status status;
        // Only End stops the loop: a damaged stretch adds nothing and reading goes on after it.
        while ((status = reader.next(record, damage)) != dump::Reader::Status::End)
            records += status == dump::Reader::Status::Record && record.address == "/flood" ? 1 : 0;
    }
    return records;
}

// Runs before the recorder starts on this folder. 300 ports are written as skeletonnum 99 and
// streamersnum 3; floodPorts splits the ports the same way, so the two must change together.
void writeConfiguration(const std::string& data, int ports)
{
    std::ofstream(data + "/configuration.xml")
        << "<zentrel><control value=\"" << controlPort(ports) << "\"/><dataport value=\"" << basePort(ports)
        << "\"/><skeletonnum value=\"" << skeletons(ports) << "\"/><streamersnum value=\""
        << ports / (skeletons(ports) + 1) << "\"/></zentrel>\n";
}

// Until "recording to" (true), or why not in note.
bool startRecording(Recorder& recorder, int ports, std::string& note)
{
    if (!recorder.waitFor("waiting for /START", 60)) {
        std::string last, line;
        std::istringstream lines(recorder.err());
        while (std::getline(lines, line))
            last = line.empty() ? last : line;
        // The exit status is up to date here because waitFor polls the child; it is -1 if the
        // recorder still runs.
        note = recorder.exitStatus() == 2 ? "the recorder refused its arguments (it may not know them yet): "
                                          : "the recorder did not come up: ";
        note += last;
        return false;
    }
    // UDP gives no sign of a lost command, so it is repeated, up to 25 times over about 5 s.
    for (int i = 0; i < 25; ++i) {
        sendTo(controlPort(ports), startCommand);
        if (recorder.waitFor("zentrel: recording to", 0.2))
            return true;
    }
    note = "no recording after /START";
    return false;
}

void end(Recorder& recorder, const Setup& setup, Ending ending, Result& result)
{
    if (ending == Ending::kill) {
        // Read before the kill, since the rows vanish from /proc/net/udp with the recorder's
        // sockets.
        result.dropped = kernelDrops(floodPorts(setup.ports));
        recorder.signal(SIGKILL);
        recorder.waitExit(30);
        return;
    }
    // This ending goes on to the SIGTERM below, even when the closed line never came, so both
    // times are measured in one run.
    if (ending == Ending::stop) {
        const auto stopped = clock_type::now();
        sendTo(controlPort(setup.ports), stopCommand);
        if (recorder.waitFor("zentrel: closed", 120))
            result.stopSeconds = secondsSince(stopped);
        else
            result.note = "no closed line within 120 s of /STOP";
    }
    const auto terminated = clock_type::now();
    recorder.signal(SIGTERM);
    if (recorder.waitExit(120))
        result.termSeconds = secondsSince(terminated);
    else
        result.note = "still running 120 s after SIGTERM";
}

}  // namespace

// One row of up to 100 consecutive ports per hundred: 300 ports are 30100 to 30199, 30200 to 30299
// and 30300 to 30399. The division drops a remainder, so 250 would yield only 200 ports.
std::vector<int> floodPorts(int ports)
{
    std::vector<int> list;
    const int perStreamer = skeletons(ports) + 1;
    for (int i = 0; i < ports / perStreamer; ++i)
        for (int j = 0; j < perStreamer; ++j)
            list.push_back(basePort(ports) + 100 * (i + 1) + j);
    return list;
}

Result runFlood(const Setup& setup, Ending ending)
{
    Result result;
    // mkdtemp replaces the six X in place, so it needs a writable buffer, and pattern holds the
    // real path afterwards.
    std::string pattern = setup.scratch + "/zentrel-flood-bench-XXXXXX";
    if (!::mkdtemp(pattern.data())) {
        result.note = "no scratch folder in " + setup.scratch;
        return result;
    }
    const std::string home = pattern;
    fs::create_directories(home + "/data");
    writeConfiguration(home + "/data", setup.ports);
    {
        // The inner scope ends the recorder before the folder is removed, so that nothing still
        // writes into it.
        Recorder recorder(setup, home);
        if (startRecording(recorder, setup.ports, result.note)) {
            result.ran = true;
            std::atomic<bool> over{false};
            // Declared after `over`, which its thread writes to, so that the thread is joined
            // before `over` goes.
            Sampler sampler(recorder.pid(), setup.ceilingKiB, over);
            Flood flood;
            const auto began = clock_type::now();
            std::vector<std::thread> senders;
            const std::vector<int> ports = floodPorts(setup.ports);
            for (int who = 0; who < setup.senders; ++who)
                senders.emplace_back([&, who] { sendShare(setup, ports, who, over, flood); });
            for (auto& t : senders)
                t.join();
            result.floodSeconds = secondsSince(began);
            result.sent = flood.sent;
            result.refused = flood.refused;
            result.cut = over;
            end(recorder, setup, ending, result);
            // Taken after the ending, so that memory the recorder gains while it drains and closes
            // counts too.
            result.peakKiB = sampler.peakKiB();
            if (sampler.killedIt())
                result.note = "SIGKILL at twice the ceiling";
        }
        // Catches a recorder that never started recording or outlived SIGTERM; one that has ended
        // gets no signal. The exit status is valid only once the child is reaped.
        recorder.signal(SIGKILL);
        recorder.waitExit(30);
        result.exitStatus = recorder.exitStatus();
        const std::string err = recorder.err();
        // A killed recorder prints no summary: received and lost stay -1, dropped comes from end,
        // and the records are counted in the dumps while the folder still exists.
        if (ending != Ending::kill) {
            result.received = numberAfter(err, "zentrel: total:", "received ");
            result.dropped = numberAfter(err, "zentrel: total:", "dropped ");
            result.lost = numberAfter(err, "zentrel: total:", "lost ");
            result.records = numberAfter(err, "zentrel: closed ", ".oscdump: ");
        } else if (result.ran) {
            result.records = dumpRecords(home + "/data");
        }
    }
    // With an error code, a failed cleanup does not throw and the result is still returned.
    std::error_code ignored;
    fs::remove_all(home, ignored);
    return result;
}

long bufferLimitKiB(const std::vector<std::string>& args, long fallback)
{
    // The bound leaves out the last argument, so an option without a value falls through to the
    // fallback.
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] != "--buffer-limit")
            continue;
        char* unit = nullptr;
        double value = std::strtod(args[i + 1].c_str(), &unit);
        // Setting bit 0x20 lowers an ASCII letter, so 2G and 2g both give 2097152. Without a known
        // suffix the value is in bytes: 1048576 gives 1024, and anything under 1024 gives 0.
        const char u = unit && *unit ? static_cast<char>(*unit | 0x20) : 'b';
        const double kib = u == 'g' ? value * 1024 * 1024 : u == 'm' ? value * 1024 : u == 'k' ? value : value / 1024;
        return long(kib);
    }
    return fallback;
}

}  // namespace zentrel::bench::flood
