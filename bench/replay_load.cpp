// Replay timing under load: writes a synthetic dump file at a fixed message
// rate, replays it at recorded timing into a local UDP sink and prints the
// send-time error against the schedule.
#include <arpa/inet.h>
#include <getopt.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "cli.h"
#include "DumpWriter.h"
#include "replay.h"

using namespace zentrel;

namespace {

// A UDP socket on 127.0.0.1 at a port the kernel picks, with an 8 MiB buffer; -1 on failure.
int bindSink(uint32_t& port)
{
    int sink = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The size is requested before the port is known to anyone, so the larger buffer is in place
    // before the first datagram can arrive.
    int rcvbuf = 8 << 20;
    setsockopt(sink, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    // Port 0 in addr lets the kernel choose; getsockname then overwrites addr with the port it
    // chose, which the caller needs for the dump.
    if (bind(sink, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0
        || getsockname(sink, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        close(sink);
        return -1;
    }
    port = ntohs(addr.sin_port);
    return sink;
}

// count records on port at rate per second, written through the dump library's test-file writer.
bool writeDump(int fd, uint32_t port, uint64_t rate, uint64_t count)
{
    std::string out;
    dump::Record r;
    r.port = port;
    r.sender = "127.0.0.1";
    r.senderPort = 57120;
    r.address = "/load/joint";
    r.types = "ifs";
    for (uint64_t i = 0; i < count; ++i) {
        // Elapsed milliseconds by integer division, multiplied first so that the fraction is cut
        // only once: at rate 3000 records 0 to 2 share 0 ms and record 3 gets 1 ms.
        r.elapsed = int32_t(i * 1000 / rate);
        r.values = {dump::intValue(int32_t(i)), dump::floatValue(float(i) * 0.25f), dump::stringValue("head")};
        dump::appendRecord(out, r);
    }
    // A short write counts as failure too. The descriptor is closed either way, which leaves the
    // caller only the path to unlink.
    const bool written = write(fd, out.data(), out.size()) == ssize_t(out.size());
    close(fd);
    return written;
}

}  // namespace

int main(int argc, char** argv)
{
    uint64_t rate = 1000, count = 10000, spinUs = 200;
    static const option longOptions[] = {
        {"rate", required_argument, nullptr, 'r'},
        {"count", required_argument, nullptr, 'n'},
        {"spin-us", required_argument, nullptr, 's'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    int c;
    while ((c = getopt_long(argc, argv, "r:n:s:h", longOptions, nullptr)) != -1) {
        // No target means -h or an option getopt_long refused; both print the usage, but only -h
        // exits with 0.
        uint64_t* target = c == 'r' ? &rate : c == 'n' ? &count : c == 's' ? &spinUs : nullptr;
        if (!target) {
            std::printf("usage: zentrel-replay-load [--rate MSG_PER_S] [--count N] [--spin-us US]\n");
            return c == 'h' ? 0 : 2;
        }
        // Zero is refused for the rate, which writeDump divides by, and for the count; a spin of 0
        // us is allowed.
        if (!cli::parseUint(optarg, 100000000, *target) || (target != &spinUs && *target == 0)) {
            std::fprintf(stderr, "zentrel-replay-load: invalid value '%s'\n", optarg);
            return 2;
        }
    }

    uint32_t port = 0;
    // The sink comes before the dump because each record carries the port the kernel picked.
    int sink = bindSink(port);
    if (sink < 0) {
        std::perror("zentrel-replay-load: bind");
        return 1;
    }
    char path[] = "/tmp/zentrel-replay-load-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) {
        std::perror("zentrel-replay-load: mkstemp");
        return 1;
    }
    if (!writeDump(fd, port, rate, count)) {
        std::perror("zentrel-replay-load: write");
        unlink(path);
        return 1;
    }

    std::atomic<bool> done{false};
    std::atomic<uint64_t> received{0};
    // Started only after the last early return: destroying a std::thread that was not joined would
    // terminate the program.
    std::thread receiver([&] {
        // The 100 ms timeout makes recv return when nothing arrives, so the loop sees done; a recv
        // blocked without end would hang the join below.
        timeval tv{0, 100000};
        setsockopt(sink, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buf[2048];
        while (!done) {
            if (recv(sink, buf, sizeof buf, 0) > 0)
                ++received;
        }
    });

    replay::Options opt;
    opt.spinNs = int64_t(spinUs) * 1000;
    opt.error = [](const std::string& l) { std::fprintf(stderr, "zentrel-replay-load: %s\n", l.c_str()); };
    replay::Stats stats;
    int rc = replay::run({path}, opt, stats);
    // Gives the receiver 200 ms to count datagrams still queued in the sink before done ends its
    // loop.
    usleep(200000);
    done = true;
    receiver.join();
    unlink(path);

    // The counter is final here, since the receiver has been joined. Fewer received than messages
    // means that the timing report covers a run in which some did not reach the sink's counter.
    std::printf("rate %llu msg/s, %llu messages, %llu received\n%s\n", static_cast<unsigned long long>(rate),
        static_cast<unsigned long long>(count), static_cast<unsigned long long>(received.load()),
        replay::timingReport(stats).c_str());
    return rc;
}
