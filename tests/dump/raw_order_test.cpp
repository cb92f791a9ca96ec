// The time order of the raw capture: batches as receive threads push them in, datagrams out by kernel time.
#include "RawTimeOrder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

using namespace zentrel::dump;

namespace {

constexpr std::int64_t ms = 1000000;

// A datagram of a case: the port it came to, its time in milliseconds, and a name as its payload.
struct In {
    std::uint16_t port;
    std::int64_t timeMs;
    std::string name;
};

RawTime timeOf(std::int64_t ns)
{
    return {ns / 1000000000, static_cast<std::uint32_t>(ns % 1000000000)};
}

RawBatch batchOf(const std::vector<In>& datagrams)
{
    RawBatch batch;
    for (const In& d : datagrams) {
        RawDatagram meta;
        meta.received = timeOf(d.timeMs * ms);
        meta.destination = {0x7F000001, d.port};
        batch.append(meta, d.name.data(), d.name.size());
    }
    return batch;
}

// What one step does: a batch taken in, the clock at a release, or the flush of close.
struct Step {
    enum Kind { add, release, flush } kind;
    std::vector<In> batch;   // add
    std::int64_t nowMs = 0;  // release
    std::string written;     // the names this step writes, in order, space-separated
};

Step add(std::vector<In> batch, std::string written = "")
{
    return {Step::add, std::move(batch), 0, std::move(written)};
}
Step releaseAt(std::int64_t nowMs, std::string written)
{
    return {Step::release, {}, nowMs, std::move(written)};
}
Step flush(std::string written)
{
    return {Step::flush, {}, 0, std::move(written)};
}

struct Case {
    const char* name;
    std::vector<Step> steps;
    std::uint64_t late;
    // Storage the order may take before it must write at once (0: no limit).
    std::size_t room = 0;
    // How far the window of 5 ms may widen (0: not at all), and how wide it is at the end.
    std::int64_t maxWindowMs = 0;
    std::int64_t windowMs = 5;
    // Held datagrams the room allows before a batch comes, and whether it refuses everything.
    std::size_t heldRoom = 0;
    bool noRoom = false;
};

const Case cases[] = {
    {"a batch later than one received after it",
        {add({{1, 10, "a"}, {1, 12, "b"}}), add({{2, 11, "c"}}), releaseAt(20, "a c b"), flush("")}, 0},
    {"held until the window has passed",
        {add({{1, 10, "a"}, {2, 13, "b"}}), releaseAt(16, "a"), releaseAt(17, ""), releaseAt(18, "b")}, 0},
    {"a batch sorted in itself", {add({{2, 11, "x"}, {1, 10, "y"}, {3, 12, "z"}}), releaseAt(30, "y x z")}, 0},
    {"equal times keep the order they came in",
        {add({{1, 10, "a"}, {2, 10, "b"}}), add({{3, 10, "c"}, {1, 10, "d"}}), releaseAt(20, "a b c d")}, 0},
    {"equal to the last written is in order",
        {add({{1, 10, "a"}}), releaseAt(20, "a"), add({{2, 10, "b"}}), releaseAt(20, "b")}, 0},
    {"later than the window: written at once and counted",
        {add({{1, 10, "a"}}), releaseAt(20, "a"), add({{2, 9, "b"}, {1, 21, "c"}, {3, 8, "d"}}, "b d"), flush("c")}, 2},
    {"close writes everything held, in order",
        {add({{1, 30, "a"}, {2, 27, "b"}}), add({{3, 28, "c"}}), releaseAt(26, ""), flush("b c a")}, 0},
    // Port 1's second datagram has the earlier time: it still follows the first, a step back in time
    // that is counted; its time holds the port's next one (d) back no more than the first's does.
    {"one port's datagrams are never swapped, and a step back is late",
        {add({{1, 10, "a"}, {1, 8, "b"}}), add({{2, 9, "c"}}), releaseAt(100, "c a b"), add({{1, 11, "d"}}),
            flush("d")},
        1},
    {"a step back held as long as its port's last is late once",
        {add({{1, 10, "a"}}), releaseAt(20, "a"), add({{1, 9, "b"}}), flush("b")}, 1},
    {"a step back written at once is late once",
        {add({{1, 10, "a"}, {2, 30, "x"}}), releaseAt(40, "a x"), add({{1, 9, "b"}}, "b"), flush("")}, 1},
    {"a step back without room is late once", {add({{1, 10, "a"}, {1, 9, "b"}}, "a b"), flush("")}, 1, 0, 0, 5, 0,
        true},
    {"a clock gone back lets everything go", {add({{1, 1000, "a"}, {2, 999, "b"}}), releaseAt(10, "b a")}, 0},
    // The second batch finds no room: what is held goes first, then the batch's one older than that.
    {"no room: what is held goes first",
        {add({{1, 10, "a"}, {2, 12, "b"}}), add({{3, 11, "c"}, {1, 13, "d"}}, "a b c"), flush("d")}, 1, 4},
    // Room for one held batch when another comes: only the oldest goes, and c, older than b, is still in order.
    {"no room: the oldest go first, as far as needed",
        {add({{1, 10, "a"}}), add({{2, 20, "b"}}), add({{3, 15, "c"}}, "a"), add({{4, 16, "d"}}, "c"), flush("d b")}, 0,
        4, 0, 5, 1},
    // With nothing held and still no room, the batch is written as it came, b late.
    {"no room at all: written at once", {add({{1, 10, "a"}, {2, 9, "b"}}, "a b"), flush("")}, 1, 0, 0, 5, 0, true},
    // b comes 8 ms after the clock of the release before it: the window widens to 16 ms, and d,
    // 2 ms before c, still goes first (with 5 ms, c would have gone at 40 and d come late);
    // d's wait of 12 ms widens it to 24.
    {"a long wait widens the window",
        {add({{1, 10, "a"}}), releaseAt(20, "a"), add({{2, 12, "b"}, {3, 30, "c"}}), releaseAt(40, "b"),
            add({{4, 28, "d"}}), releaseAt(50, ""), releaseAt(60, "d c")},
        0, 0, 50, 24},
    {"no wider than its limit",
        {add({{1, 10, "a"}}), releaseAt(20, "a"), add({{2, 12, "b"}, {3, 30, "c"}}), releaseAt(40, "b c"),
            add({{4, 28, "d"}}, "d")},
        1, 0, 9, 9},
};

std::string join(const std::vector<std::string>& names)
{
    std::string text;
    for (const std::string& n : names)
        text += (text.empty() ? "" : " ") + n;
    return text;
}

TEST(RawTimeOrder, WritesByKernelTimeAcrossBatches)
{
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawTimeOrder order(5 * ms, c.maxWindowMs * ms);
        if (c.room != 0 || c.noRoom) {
            order.setRoom([&c, &order](std::size_t bytes) {
                return !c.noRoom && order.heldCount() <= c.heldRoom && bytes <= c.room * 4096;
            });
        }
        std::vector<std::string> out;
        const RawTimeOrder::Write write = [&out](const RawDatagram& d, const unsigned char* payload) {
            out.emplace_back(reinterpret_cast<const char*>(payload), d.size);
            return true;
        };
        std::size_t taken = 0;
        for (const Step& step : c.steps) {
            out.clear();
            std::size_t count = 0;
            if (step.kind == Step::add) {
                count = order.add(batchOf(step.batch), write);
                taken += step.batch.size();
            } else if (step.kind == Step::release) {
                count = order.release(timeOf(step.nowMs * ms), write);
            } else {
                count = order.flush(write);
            }
            EXPECT_EQ(join(out), step.written);
            EXPECT_EQ(count, out.size());
        }
        EXPECT_EQ(order.lateCount(), c.late);
        EXPECT_EQ(order.window(), c.windowMs * ms);
        order.flush(write);
        EXPECT_EQ(order.heldCount(), 0u);
        EXPECT_GT(taken, 0u);
    }
}

// Many ports, each in order, pushed in batches with the ports' threads lagging each other by up
// to 4 ms: with a window of 5 ms every datagram comes out in time order, none late, none lost.
TEST(RawTimeOrder, JitteredPortsComeOutInTimeOrder)
{
    constexpr int ports = 28;
    constexpr int perPort = 2000;
    std::mt19937 random(2026);
    std::uniform_int_distribution<std::int64_t> lag(0, 4 * ms);
    std::uniform_int_distribution<std::int64_t> gap(0, 200000);

    struct Pending {
        std::int64_t pushedAt;
        std::uint16_t port;
        std::int64_t time;
        int sequence;
    };
    std::vector<Pending> pushes;
    const std::int64_t start = 1797751120LL * 1000000000;
    for (int p = 0; p < ports; ++p) {
        std::int64_t t = start;
        for (int s = 0; s < perPort; ++s) {
            t += gap(random);  // some equal times too
            pushes.push_back({t + lag(random), static_cast<std::uint16_t>(21500 + p), t, s});
        }
        // A thread pushes its port in order: a later datagram never goes before an earlier one.
        for (std::size_t i = pushes.size() - perPort + 1; i < pushes.size(); ++i)
            pushes[i].pushedAt = std::max(pushes[i].pushedAt, pushes[i - 1].pushedAt);
    }
    std::stable_sort(
        pushes.begin(), pushes.end(), [](const Pending& a, const Pending& b) { return a.pushedAt < b.pushedAt; });

    RawTimeOrder order(5 * ms, 5 * ms);
    std::vector<std::pair<std::int64_t, std::uint16_t>> written;
    std::map<std::uint16_t, std::vector<int>> sequences;
    const RawTimeOrder::Write write = [&](const RawDatagram& d, const unsigned char* payload) {
        written.emplace_back(d.received.seconds * 1000000000 + d.received.nanoseconds, d.destination.port);
        sequences[d.destination.port].push_back(std::stoi(std::string(reinterpret_cast<const char*>(payload), d.size)));
        return true;
    };
    // The writer takes what was pushed every 0.3 ms, and releases with the clock of that moment.
    std::size_t next = 0;
    for (std::int64_t now = start; next < pushes.size(); now += 300000) {
        RawBatch batch;
        for (; next < pushes.size() && pushes[next].pushedAt <= now; ++next) {
            RawDatagram meta;
            meta.received = timeOf(pushes[next].time);
            meta.destination = {0x7F000001, pushes[next].port};
            const std::string seq = std::to_string(pushes[next].sequence);
            batch.append(meta, seq.data(), seq.size());
        }
        order.add(batch, write);
        order.release(timeOf(now), write);
    }
    order.flush(write);

    EXPECT_EQ(order.lateCount(), 0u);
    ASSERT_EQ(written.size(), pushes.size());
    EXPECT_TRUE(
        std::is_sorted(written.begin(), written.end(), [](const auto& a, const auto& b) { return a.first < b.first; }));
    std::vector<int> expected(perPort);
    for (int s = 0; s < perPort; ++s)
        expected[s] = s;
    for (const auto& [port, seen] : sequences)
        EXPECT_EQ(seen, expected) << "port " << port;
    EXPECT_EQ(sequences.size(), std::size_t{ports});
    order.trim();
    EXPECT_LT(order.storageBytes(), std::size_t{4096});
}

// A steady flow keeps as many emptied chunks as it holds, for reuse; once nothing is held only a few stay.
TEST(RawTimeOrder, SparesFollowTheChunksHeld)
{
    RawTimeOrder order(10 * ms, 10 * ms);
    std::size_t written = 0;
    const RawTimeOrder::Write write = [&](const RawDatagram&, const unsigned char*) {
        ++written;
        return true;
    };
    const std::int64_t start = 1797751120LL * 1000000000;
    std::int64_t now = start;
    std::size_t peak = 0;
    int sent = 0;
    for (int step = 0; step < 200; ++step, now += ms) {
        RawBatch batch;
        for (int i = 0; i < 50; ++i, ++sent) {
            RawDatagram meta;
            meta.received = timeOf(now - ms);
            meta.destination = {0x7F000001, 21500};
            batch.append(meta, "payload-of-a-datagram", 21);
        }
        order.add(batch, write);
        order.release(timeOf(now), write);
        peak = std::max(peak, order.storageBytes());
    }
    ASSERT_GT(order.heldCount(), 0u) << "the window holds a few chunks";
    // Nothing comes any more: each release empties chunks until none is held.
    for (int i = 0; i < 40 && order.heldCount() != 0; ++i, now += ms)
        order.release(timeOf(now), write);
    EXPECT_EQ(order.heldCount(), 0u);
    EXPECT_EQ(written, static_cast<std::size_t>(sent));
    EXPECT_EQ(order.lateCount(), 0u);
    EXPECT_LT(order.storageBytes(), peak / 2) << "the spares went with the chunks held";
}

}  // namespace
