/*
 * Moves the time tags inside a datagram from recorded time to send time. retimeBundles walks the
 * bundles and passes each tag it reaches through retimeTag, which measures the tag's distance from
 * the receive time on the NTP scale of ntpFromUnixNs. No state is kept between calls.
 */
#include "retime.h"

#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

namespace zentrel::replay {
namespace {

constexpr uint64_t ntpFromUnixSeconds = 2208988800u;
constexpr char bundleHead[8] = {'#', 'b', 'u', 'n', 'd', 'l', 'e', '\0'};

uint64_t readBig(const unsigned char* p, int bytes)
{
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i)
        v = v << 8 | p[i];
    return v;
}

void writeBig64(unsigned char* p, uint64_t v)
{
    for (int i = 7; i >= 0; --i, v >>= 8)
        p[i] = static_cast<unsigned char>(v & 0xff);
}

bool isBundle(const unsigned char* p, size_t size)
{
    return size >= 16 && std::memcmp(p, bundleHead, sizeof bundleHead) == 0;
}

}  // namespace

uint64_t ntpFromUnixNs(int64_t ns)
{
    // Rounds down, so that rest is never negative: -1 ns gives second -1 and rest 999999999.
    const int64_t seconds = ns >= 0 ? ns / 1000000000 : (ns - 999999999) / 1000000000;
    const uint64_t rest = uint64_t(ns - seconds * 1000000000);
    // rest is below 2^30, so its shift fits in 64 bits; 500000000 ns becomes 2^31, half a second.
    return (uint64_t(seconds) + ntpFromUnixSeconds) << 32 | (rest << 32) / 1000000000u;
}

uint64_t retimeTag(uint64_t tag, int64_t receivedNs, int64_t sentNs, double speed)
{
    if (tag == 1)
        return tag;
    // the distance in units of 2^-32 s, read as signed across the NTP era's wrap
    const int64_t distance = int64_t(tag - ntpFromUnixNs(receivedNs));
    return ntpFromUnixNs(sentNs) + uint64_t(std::llround(double(distance) / speed));
}

size_t retimeBundles(unsigned char* data, size_t size, int64_t receivedNs, int64_t sentNs, double speed)
{
    size_t rewritten = 0;
    std::vector<std::pair<size_t, size_t>> bundles;  // [begin, end) of each bundle still to walk
    if (isBundle(data, size))
        bundles.emplace_back(0, size);
    while (!bundles.empty()) {
        const auto [begin, end] = bundles.back();
        bundles.pop_back();
        unsigned char* tag = data + begin + 8;
        writeBig64(tag, retimeTag(readBig(tag, 8), receivedNs, sentNs, speed));
        ++rewritten;
        // Elements follow the 8-byte head and 8-byte tag, each behind a 4-byte big-endian length.
        for (size_t at = begin + 16; at + 4 <= end;) {
            const uint64_t n = readBig(data + at, 4);
            at += 4;
            // at never passes end, so the subtraction cannot wrap; an overlong element ends the
            // walk of this bundle only.
            if (n > end - at)
                break;
            if (isBundle(data + at, size_t(n)))
                bundles.emplace_back(at, at + size_t(n));
            at += size_t(n);
        }
    }
    return rewritten;
}

}  // namespace zentrel::replay
