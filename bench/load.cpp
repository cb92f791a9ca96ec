// zentrel-load: sends a paced stream of skeleton-like OSC messages (the load
// generator of load_sender.h) to a range of ports on 127.0.0.1, for checking
// what a running recorder keeps under load.
//   zentrel-load [--ports FIRST-LAST] [--rate MSG_PER_S] [--count N] [--bundle K]
// Then compare with: zentrel-cat --stats build/data/out_*.oscdump

#include "load_sender.h"

#include <cstdio>
#include <cstdlib>
#include <string>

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

}  // namespace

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
        if (!ok || first < 1 || last > 65535 || first > last || rate < 1 || count < 1 || bundle < 1
            || bundle > zentrel::bench::maxBundle)
            return usage();
    }

    zentrel::bench::LoadPlan plan;
    for (long port = first; port <= last; ++port)
        plan.ports.push_back(int(port));
    plan.rate = rate;
    plan.count = count;
    plan.bundle = int(bundle);
    const zentrel::bench::LoadSent sent = zentrel::bench::sendLoad(plan);
    std::printf("sent %ld messages in %ld datagrams to ports %ld-%ld in %.3f s (%.0f msg/s), %ld failed sends\n",
        sent.total + sent.failed, sent.datagrams, first, last, sent.seconds,
        double(sent.total + sent.failed) / sent.seconds, sent.failed);
    return sent.failed ? 1 : 0;
}
