// Raw captures for zentrel-replay: several .pcap files merged by absolute time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "RawDatagram.h"

namespace zentrel::replay {

struct CaptureDatagram {
    dump::RawTime time;
    uint16_t port = 0;  // the port it was sent to
    uint64_t seq = 0;   // order within its file
    size_t file = 0;    // index into the file list
    std::vector<unsigned char> payload;
};

// ns from a to b.
int64_t nsBetween(const dump::RawTime& a, const dump::RawTime& b);

class CaptureMerge {
public:
    using ErrorSink = std::function<void(size_t file, const std::string& message)>;

    // Each file is read through a window of up to `window` datagrams (and a few MiB), so
    // datagrams of several ports written a little out of order come out sorted too. Equal
    // times keep file order, then file-list order.
    CaptureMerge(std::vector<std::string> paths, size_t window, ErrorSink sink);
    ~CaptureMerge();

    // Opens every file; those that fail are left out, "path: reason" in failures (path escaped).
    void open(std::vector<std::string>& failures);
    bool next(CaptureDatagram& out);
    // Records that held no whole UDP datagram (other protocols, fragments, cut short); those
    // that are damage, not another protocol, also go to the sink as "record N: REASON; left out".
    uint64_t notDatagrams() const { return notDatagramCount; }

private:
    struct Source;
    void fill(size_t file);

    std::vector<std::string> paths;
    size_t windowSize;
    ErrorSink sink;
    std::vector<std::unique_ptr<Source>> sources;
    uint64_t notDatagramCount = 0;
};

}  // namespace zentrel::replay
