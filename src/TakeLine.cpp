#include "TakeLine.h"

#include <algorithm>
#include <ctime>

#include "ofxOscReceiver.h"

namespace {
// Takes that ended longer ago than this, beyond the pre-roll, no held datagram can still belong to.
constexpr std::int64_t keptHistory = 5'000'000'000;
constexpr std::size_t keptTakes = 16;
}  // namespace

TakeLine::TakeLine(std::int64_t prerollNanos, std::int64_t delayNanos)
    : prerollNanos(std::max<std::int64_t>(prerollNanos, 0)), delayNanos(std::max<std::int64_t>(delayNanos, 0))
{
}

std::int64_t TakeLine::wallClock()
{
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

std::uint64_t TakeLine::openTake(std::int64_t arrival)
{
    Take take;
    take.id = ++lastId;
    take.start = arrival;
    const std::int64_t previousEnd = takes.empty() ? std::numeric_limits<std::int64_t>::min() : takes.back().end;
    take.from = std::max(arrival - prerollNanos, previousEnd);
    take.from = std::min(take.from, arrival);
    takes.push_back(take);
    isOpen = true;
    prune(arrival);
    return take.id;
}

std::uint64_t TakeLine::start(std::int64_t arrival)
{
    std::lock_guard<std::mutex> guard(mutex);
    lastCommand = std::max(lastCommand, arrival);
    std::uint64_t id = 0;
    if (!isOpen)
        id = openTake(arrival);
    version.fetch_add(1, std::memory_order_release);
    return id;
}

std::uint64_t TakeLine::stop(std::int64_t arrival)
{
    std::lock_guard<std::mutex> guard(mutex);
    lastCommand = std::max(lastCommand, arrival);
    std::uint64_t id = 0;
    if (isOpen) {
        takes.back().end = std::max(arrival, takes.back().start);
        isOpen = false;
        id = takes.back().id;
    }
    version.fetch_add(1, std::memory_order_release);
    return id;
}

bool TakeLine::open() const
{
    return isOpen.load();
}

std::int64_t TakeLine::endOf(std::uint64_t id) const
{
    std::lock_guard<std::mutex> guard(mutex);
    for (auto it = takes.rbegin(); it != takes.rend(); ++it)
        if (it->id == id)
            return it->end;
    return never;
}

std::uint64_t TakeLine::endAttached(std::int64_t now)
{
    const std::uint64_t id = attached();
    {
        std::lock_guard<std::mutex> guard(mutex);
        if (id == 0 || !isOpen || takes.back().id != id)
            return id;
    }
    stop(now);
    return id;
}

std::uint64_t TakeLine::claim(std::uint64_t tag, std::int64_t now)
{
    if (tag != 0)
        return tag;
    {
        std::lock_guard<std::mutex> guard(mutex);
        if (isOpen && takes.back().id > lastAttachedId.load(std::memory_order_relaxed))
            return takes.back().id;
        if (isOpen) {
            // The attached take is being replaced: it ends where the new one starts.
            takes.back().end = std::max(now, takes.back().start);
            isOpen = false;
        }
    }
    return start(now);
}

void TakeLine::attach(std::uint64_t id)
{
    lastAttachedId.store(std::max(id, lastAttachedId.load(std::memory_order_relaxed)), std::memory_order_release);
    attachedId.store(id, std::memory_order_release);
}

void TakeLine::refresh(Snapshot& copy) const
{
    const std::uint64_t now = version.load(std::memory_order_acquire);
    if (copy.version == now)
        return;
    std::lock_guard<std::mutex> guard(mutex);
    copy.takes = takes;
    copy.lastCommand = lastCommand;
    copy.version = version.load(std::memory_order_relaxed);
}

void TakeLine::prune(std::int64_t now)
{
    // Under the lock. A flood of takes keeps the last few and those a held datagram may still meet.
    std::size_t drop = 0;
    while (takes.size() - drop > keptTakes && takes[drop].end != never
        && takes[drop].end < now - prerollNanos - keptHistory)
        ++drop;
    takes.erase(takes.begin(), takes.begin() + static_cast<std::ptrdiff_t>(drop));
}

std::int64_t TakeLine::commandsKnownThrough() const
{
    if (silent.load())
        return wallClock();
    const ofxOscReceiver* control = commands.load();
    return control ? control->handledThroughNow() : std::numeric_limits<std::int64_t>::min();
}

bool TakeLine::commandsQueued() const
{
    const ofxOscReceiver* control = commands.load();
    return control && !silent.load() && control->hasQueuedDatagrams();
}

TakeLine::Verdict TakeLine::classify(
    const Snapshot& line, std::int64_t arrival, std::int64_t known, std::int64_t preroll)
{
    Verdict verdict;
    // Commands are read in arrival order: up to the last one read, every earlier one is known.
    if (arrival > line.lastCommand && arrival >= known)
        return verdict;
    for (auto it = line.takes.rbegin(); it != line.takes.rend(); ++it) {
        if (arrival >= it->end)
            break;
        if (arrival >= it->from) {
            verdict.kind = Verdict::member;
            verdict.take = it->id;
            return verdict;
        }
    }
    // A later /START may still reach back to it: one after the last take's end, arriving within the pre-roll
    // of the earliest time a command not read yet can have.
    const std::int64_t lastEnd = line.takes.empty() ? std::numeric_limits<std::int64_t>::min() : line.takes.back().end;
    const bool reachable = preroll > 0 && lastEnd != never && arrival >= lastEnd
        && arrival + preroll >= std::max(line.lastCommand, known);
    verdict.kind = reachable ? Verdict::wait : Verdict::outside;
    return verdict;
}
