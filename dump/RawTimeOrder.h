#pragma once
// Puts the datagrams of several receive threads into kernel time order before they are written.
// Batches come in as the threads pushed them: one port's datagrams in their order, the ports
// interleaved as the threads ran, so a datagram can come a batch later than one received after it.
// A datagram is held until its time lies a window behind the clock: by then every datagram
// received before it has come too. One that comes later still is written at once, out of order,
// and counted late. Equal times keep the order they came in, and one port's datagrams are never
// put before one another, whatever their times: one stamped before a datagram that came earlier
// to its port follows that one, and is counted late too.
// Errors: none here; what the writer refuses is the writer's to tell. std::bad_alloc as any container.

#include "RawDatagram.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace zentrel::dump {

// Used by one thread at a time (the writer side).
class RawTimeOrder {
public:
    // Longer than a receive thread is kept waiting on a machine with more runnable threads than CPUs
    // (waits of up to about 100 ms seen at 200 000 datagrams/s on 28 ports, with a load average of three
    // times the CPUs); some 40 000 datagrams, 4 MB, at that rate.
    static constexpr std::int64_t defaultWindowNanoseconds = 200'000'000;
    // How far the window widens: twice the longest wait seen, up to this.
    static constexpr std::int64_t defaultMaxWindowNanoseconds = 2'000'000'000;

    // Takes one datagram on to the file; false when it was not stored.
    using Write = std::function<bool(const RawDatagram&, const unsigned char* payload)>;
    // Whether the held datagrams may take this many bytes of storage in all; asked before it grows.
    using Room = std::function<bool(std::size_t bytes)>;

    // A window that widens to twice the longest time a datagram came after the clock of the release
    // before it, up to maxWindowNanoseconds (no wider than windowNanoseconds when that is less).
    explicit RawTimeOrder(std::int64_t windowNanoseconds = defaultWindowNanoseconds,
        std::int64_t maxWindowNanoseconds = defaultMaxWindowNanoseconds);
    RawTimeOrder(const RawTimeOrder&) = delete;
    RawTimeOrder& operator=(const RawTimeOrder&) = delete;
    ~RawTimeOrder();

    // The clock release compares with: the one the kernel stamps datagrams by (wall-clock time).
    static RawTime clock();

    // Without one, storage grows as needed.
    void setRoom(Room room) { mayHold = std::move(room); }

    // Takes a copy of every datagram of batch. Without room to hold them, the oldest held are written,
    // in time order, until it fits; with none left, the batch is written at once. Returns how many
    // datagrams went to write.
    std::size_t add(const RawBatch& batch, const Write& write);
    // Writes, in time order, every datagram held whose time is at least the window before now
    // (the clock as it was before the batches given so far were taken). A clock that went back
    // by more than the window lets everything go. Returns how many went to write.
    std::size_t release(RawTime now, const Write& write);
    // Writes everything held, in time order.
    std::size_t flush(const Write& write);
    // Gives back the storage of what is no longer held.
    void trim();

    // The window as it is now: widened by the waits seen so far.
    std::int64_t window() const { return windowLength; }
    // Datagrams written out of order since construction: later than the window, without room, or
    // stamped before one that came earlier to their port.
    std::uint64_t lateCount() const { return late; }
    std::size_t heldCount() const { return held; }
    // Bytes of storage: held and kept for reuse.
    std::size_t storageBytes() const;

private:
    struct Entry {
        std::int64_t key;  // the time the order goes by
        std::uint32_t index;
    };
    // One batch as it came, its datagrams sorted by key; written from next on.
    struct Chunk {
        RawBatch batch;
        std::vector<Entry> order;
        std::size_t next = 0;
        std::uint64_t sequence = 0;                  // of arrival: breaks ties between chunks
        std::size_t datagramRoom = 0, byteRoom = 0;  // what the batch was reserved for
        std::size_t storage() const { return batch.storageBytes() + order.capacity() * sizeof(Entry); }
    };
    using ChunkPtr = std::unique_ptr<Chunk>;
    // Whether a's next entry is to be written after b's: a later key or, of equal keys, a later chunk.
    static bool comesAfter(const ChunkPtr& a, const ChunkPtr& b);

    // A datagram's key: its time, never below the key of the one before it on its port; behind when
    // its time is below that key.
    std::int64_t keyOf(const RawDatagram& d, bool& behind);
    // Writes d out of the order now: late when its key is below what was written or it is behind.
    std::size_t writeNow(
        std::int64_t key, bool behind, const RawDatagram& d, const unsigned char* payload, const Write& write);
    // A chunk with room for batch, reused when one is kept, after writing the oldest held datagrams
    // (counted in out) as far as the room needs; null when even then the room is refused.
    ChunkPtr chunkFor(const RawBatch& batch, const Write& write, std::size_t& out);
    // Gives up spares, their storage uncounted, until at most keep are left.
    void dropSpares(std::size_t keep = 0);
    // Writes held datagrams in order while their key is at most cutoff.
    std::size_t releaseUpTo(std::int64_t cutoff, const Write& write);
    void retire(ChunkPtr chunk);

    std::int64_t windowLength;
    const std::int64_t maxWindow;
    std::int64_t lastClock;  // of the last release
    Room mayHold;
    std::vector<ChunkPtr> heap;   // of the chunks still held, the one written next first (comesAfter)
    std::vector<ChunkPtr> spare;  // emptied chunks kept for reuse
    std::size_t chunkBytes = 0;   // storage of the chunks held, kept, and taken by add
    // The last key of each port, in pages made on first use.
    static constexpr std::size_t portsPerPage = 256;
    using PortPage = std::array<std::int64_t, portsPerPage>;
    std::vector<std::unique_ptr<PortPage>> portPages;
    std::size_t pagesMade = 0;  // of portPages
    std::size_t held = 0;
    std::uint64_t sequence = 0;
    std::uint64_t late = 0;
    std::int64_t written;  // key of the last datagram written in order
    std::int64_t newest;   // largest key taken
};

}  // namespace zentrel::dump
