#include "RawTimeOrder.h"

#include <time.h>

#include <cassert>

#include <algorithm>
#include <limits>

namespace zentrel::dump {
namespace {
constexpr std::int64_t earliest = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t latest = std::numeric_limits<std::int64_t>::max();
// Emptied chunks kept for the next batches, and the largest one kept: what a burst left is given back.
constexpr std::size_t keptSpares = 4;
constexpr std::size_t keptChunkBytes = 4 << 20;

std::int64_t nanosecondsOf(const RawTime& t)
{
    return t.seconds * 1000000000 + static_cast<std::int64_t>(t.nanoseconds);
}

std::size_t grownBy(std::size_t capacity, std::size_t needed)
{
    return needed > capacity ? needed - capacity : 0;
}
}  // namespace

RawTimeOrder::RawTimeOrder(std::int64_t windowNanoseconds, std::int64_t maxWindowNanoseconds)
    : windowLength(std::max<std::int64_t>(windowNanoseconds, 0)),
      maxWindow(std::max(windowLength, maxWindowNanoseconds)),
      lastClock(earliest),
      written(earliest),
      newest(earliest)
{
}

RawTimeOrder::~RawTimeOrder() = default;

RawTime RawTimeOrder::clock()
{
    timespec t{};
    ::clock_gettime(CLOCK_REALTIME, &t);
    return {static_cast<std::int64_t>(t.tv_sec), static_cast<std::uint32_t>(t.tv_nsec)};
}

bool RawTimeOrder::comesAfter(const ChunkPtr& a, const ChunkPtr& b)
{
    const Entry& x = a->order[a->next];
    const Entry& y = b->order[b->next];
    return x.key > y.key || (x.key == y.key && a->sequence > b->sequence);
}

std::size_t RawTimeOrder::storageBytes() const
{
    const std::size_t bytes = portPages.capacity() * sizeof(portPages[0]) + pagesMade * sizeof(PortPage);
#ifndef NDEBUG
    std::size_t counted = 0;
    for (const auto* chunks : {&heap, &spare})
        for (const ChunkPtr& chunk : *chunks)
            counted += chunk->storage();
    assert(counted <= chunkBytes);  // the chunk in add's hands is counted too
#endif
    return bytes + chunkBytes;
}

void RawTimeOrder::dropSpares(std::size_t keep)
{
    while (spare.size() > keep) {
        chunkBytes -= spare.back()->storage();
        spare.pop_back();
    }
}

std::int64_t RawTimeOrder::keyOf(const RawDatagram& d, bool& behind)
{
    if (portPages.empty())
        portPages.resize(65536 / portsPerPage);
    std::unique_ptr<PortPage>& page = portPages[d.destination.port / portsPerPage];
    if (!page) {
        page = std::make_unique<PortPage>();
        ++pagesMade;
        page->fill(earliest);
    }
    std::int64_t& last = (*page)[d.destination.port % portsPerPage];
    const std::int64_t time = nanosecondsOf(d.received);
    behind = time < last;
    last = std::max(last, time);
    return last;
}

std::size_t RawTimeOrder::writeNow(
    std::int64_t key, bool behind, const RawDatagram& d, const unsigned char* payload, const Write& write)
{
    if (key < written || behind)
        ++late;
    written = std::max(written, key);
    write(d, payload);
    return 1;
}

RawTimeOrder::ChunkPtr RawTimeOrder::chunkFor(const RawBatch& batch, const Write& write, std::size_t& out)
{
    const std::size_t count = batch.count();
    ChunkPtr chunk;
    if (spare.empty()) {
        chunk = std::make_unique<Chunk>();
    } else {
        chunk = std::move(spare.back());  // still counted in chunkBytes
        spare.pop_back();
    }
    // A kept chunk's storage is counted already: only what it lacks is asked for.
    const std::size_t growth = grownBy(chunk->datagramRoom, count) * sizeof(RawDatagram)
        + grownBy(chunk->byteRoom, batch.payloadBytes()) + grownBy(chunk->order.capacity(), count) * sizeof(Entry);
    auto fits = [&] { return mayHold(storageBytes() + growth); };
    if (mayHold && growth != 0 && !fits()) {
        // The spares go first: held datagrams need the room more. Then the oldest held, in order, a chunk
        // at a time, until the batch fits: the window narrows to what the room holds. Writing out all that
        // was held made nearly every datagram after it come late, older than the newest written.
        dropSpares();
        while (!heap.empty() && !fits()) {
            out += releaseUpTo(heap.front()->order.back().key, write);
            dropSpares();
        }
        if (!fits()) {
            retire(std::move(chunk));
            return nullptr;
        }
    }
    const std::size_t before = chunk->storage();
    chunk->datagramRoom = std::max(chunk->datagramRoom, count);
    chunk->byteRoom = std::max(chunk->byteRoom, batch.payloadBytes());
    chunk->batch.reserve(chunk->datagramRoom, chunk->byteRoom);
    chunk->order.reserve(count);
    chunkBytes += chunk->storage() - before;
    return chunk;
}

std::size_t RawTimeOrder::add(const RawBatch& batch, const Write& write)
{
    if (batch.empty())
        return 0;
    std::size_t out = 0;
    ChunkPtr chunk = chunkFor(batch, write, out);
    if (!chunk) {
        out += flush(write);
        for (std::size_t i = 0; i < batch.count(); ++i) {
            bool behind = false;
            const std::int64_t key = keyOf(batch[i], behind);
            out += writeNow(key, behind, batch[i], batch.payload(batch[i]), write);
        }
        return out;
    }
    // Copied whole (the late ones too, never written from here): two copies instead of one per datagram.
    const std::size_t reserved = chunk->storage();
    chunk->batch = batch;
    for (std::size_t i = 0; i < batch.count(); ++i) {
        const RawDatagram& d = batch[i];
        bool behind = false;
        const std::int64_t key = keyOf(d, behind);
        // A datagram that came this long after the last release's clock: the window becomes twice that.
        // One older than the widest window (no kernel time, a clock set back) cannot be waited for.
        const std::int64_t wait = lastClock == earliest ? 0 : lastClock - key;
        if (wait > windowLength / 2 && wait <= maxWindow && windowLength < maxWindow)
            windowLength = std::min(maxWindow, 2 * wait);
        if (key < written) {
            out += writeNow(key, behind, d, batch.payload(d), write);
            continue;
        }
        // Stamped before one that came earlier to its port (two CPUs handed the kernel its sender's
        // datagrams): it still follows that one, a step back in time, late.
        if (behind)
            ++late;
        newest = std::max(newest, key);
        chunk->order.push_back({key, static_cast<std::uint32_t>(i)});
    }
    chunkBytes += chunk->storage() - reserved;  // nothing, as reserved; counted if not
    if (chunk->order.empty()) {
        retire(std::move(chunk));
        return out;
    }
    auto before = [](const Entry& a, const Entry& b) { return a.key < b.key || (a.key == b.key && a.index < b.index); };
    if (!std::is_sorted(chunk->order.begin(), chunk->order.end(), before))
        std::sort(chunk->order.begin(), chunk->order.end(), before);
    chunk->sequence = sequence++;
    held += chunk->order.size();
    heap.push_back(std::move(chunk));
    std::push_heap(heap.begin(), heap.end(), comesAfter);
    return out;
}

std::size_t RawTimeOrder::release(RawTime now, const Write& write)
{
    const std::int64_t at = nanosecondsOf(now);
    lastClock = at;
    return releaseUpTo(newest > at + windowLength ? latest : at - windowLength, write);
}

std::size_t RawTimeOrder::flush(const Write& write)
{
    return releaseUpTo(latest, write);
}

std::size_t RawTimeOrder::releaseUpTo(std::int64_t cutoff, const Write& write)
{
    std::size_t out = 0;
    while (!heap.empty() && heap.front()->order[heap.front()->next].key <= cutoff) {
        std::pop_heap(heap.begin(), heap.end(), comesAfter);
        ChunkPtr chunk = std::move(heap.back());
        heap.pop_back();
        // From this chunk while it comes before the next one: its entries are in order already.
        std::int64_t until = cutoff;
        bool untilIncluded = true;  // an entry of key until comes before the next chunk's
        if (!heap.empty()) {
            const Chunk& next = *heap.front();
            if (next.order[next.next].key <= until) {
                until = next.order[next.next].key;
                untilIncluded = chunk->sequence < next.sequence;
            }
        }
        do {
            const Entry& e = chunk->order[chunk->next];
            if (e.key > until || (e.key == until && !untilIncluded))
                break;
            const RawDatagram& d = chunk->batch[e.index];
            written = e.key;
            write(d, chunk->batch.payload(d));
            ++out;
            --held;
        } while (++chunk->next < chunk->order.size());
        if (chunk->next == chunk->order.size()) {
            retire(std::move(chunk));
        } else {
            heap.push_back(std::move(chunk));
            std::push_heap(heap.begin(), heap.end(), comesAfter);
        }
    }
    return out;
}

void RawTimeOrder::retire(ChunkPtr chunk)
{
    // As many spares as chunks are held (a few at least): a steady flow reuses its chunks instead of
    // mapping and faulting in new ones, and they go as the held ones do.
    const std::size_t keep = std::max(keptSpares, heap.size());
    dropSpares(keep);
    if (spare.size() >= keep || chunk->storage() > keptChunkBytes) {
        chunkBytes -= chunk->storage();
        return;
    }
    chunk->batch.clear();
    chunk->order.clear();
    chunk->next = 0;
    spare.push_back(std::move(chunk));
}

void RawTimeOrder::trim()
{
    dropSpares();
    if (heap.empty()) {
        std::vector<std::unique_ptr<PortPage>>().swap(portPages);
        pagesMade = 0;
    }
}

}  // namespace zentrel::dump
