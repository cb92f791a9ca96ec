// zentrel-load: sends a paced stream of skeleton-like OSC messages to a range of
// ports on 127.0.0.1, for checking what a running recorder keeps under load.
//   zentrel-load [--ports FIRST-LAST] [--rate MSG_PER_S] [--count N] [--bundle K]
// Then compare with: zentrel-cat --stats build/data/out_*.oscdump

#include "osc/OscOutboundPacketStream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

int usage()
{
    std::fprintf(stderr, "usage: zentrel-load [--ports FIRST-LAST] [--rate MSG_PER_S] [--count N] [--bundle K]\n");
    return 2;
}

bool parseLong(const char* text, long& out)
{
    char* end = nullptr;
    out = std::strtol(text, &end, 10);
    return end != text && *end == '\0';
}

} // namespace

int main(int argc, char** argv)
{
    long first = 25100, last = 25106, rate = 10000, count = 100000, bundle = 1;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (i + 1 >= argc)
            return usage();
        const char* value = argv[++i];
        bool ok = true;
        if (arg == "--ports") {
            ok = std::sscanf(value, "%ld-%ld", &first, &last) == 2;
        } else if (arg == "--rate") {
            ok = parseLong(value, rate);
        } else if (arg == "--count") {
            ok = parseLong(value, count);
        } else if (arg == "--bundle") {
            ok = parseLong(value, bundle);
        } else {
            return usage();
        }
        if (!ok || first < 1 || last > 65535 || first > last || rate < 1 || count < 1 || bundle < 1 || bundle > 40)
            return usage();
    }

    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        std::perror("socket");
        return 1;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    const auto period = std::chrono::duration<double>(double(bundle) / double(rate));
    long sent = 0, failed = 0, datagrams = 0;
    char buffer[4096];
    while (sent < count) {
        auto due = start + std::chrono::duration_cast<clock::duration>(period * double(datagrams));
        std::this_thread::sleep_until(due);
        osc::OutboundPacketStream p(buffer, sizeof buffer);
        long inThis = std::min(bundle, count - sent);
        if (bundle > 1)
            p << osc::BeginBundleImmediate;
        for (long k = 0; k < inThis; ++k)
            p << osc::BeginMessage("/skeleton/joint") << int(sent + k) << "left_hand" << 0.125f << 1.5f << -0.75f
              << 0.0f << 0.707f << 0.0f << 0.707f << osc::EndMessage;
        if (bundle > 1)
            p << osc::EndBundle;
        to.sin_port = htons(static_cast<std::uint16_t>(first + datagrams % (last - first + 1)));
        if (::sendto(fd, p.Data(), p.Size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0)
            failed += inThis;
        sent += inThis;
        ++datagrams;
    }
    double seconds = std::chrono::duration<double>(clock::now() - start).count();
    std::printf("sent %ld messages in %ld datagrams to ports %ld-%ld in %.3f s (%.0f msg/s), %ld failed sends\n",
                sent, datagrams, first, last, seconds, double(sent) / seconds, failed);
    ::close(fd);
    return failed ? 1 : 0;
}
