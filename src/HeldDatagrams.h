#pragma once
// What a port recorder holds back with a control port: the datagrams whose take is not decided yet,
// and those of a take whose stream the frame has not attached yet (the pre-take ring). In arrival
// order, their records, record sizes and raw copy in one buffer. Every datagram's bytes are reserved
// from a memory budget; datagrams from before any take get at most half of its limit. Once nothing is
// held the storage stays for the next datagram, charged in place of the last one's bytes, until
// giveBack; a store too large to charge goes at once.
// One thread at a time (the recorder's lock).

#include "MemoryBudget.h"
#include "RawDatagram.h"
#include "ScratchPool.h"

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

// The least a buffer for large datagrams is made: above the allocator's mapping threshold (main.cpp).
constexpr std::size_t mappedBytes = ScratchPool::bufferBytes;
// Grows s to hold needed bytes. A buffer for large datagrams is made at least mappedBytes: a mapping of
// its own, whose untouched pages cost nothing and which goes back to the system when freed, instead of
// fragmenting the arenas that many threads' buffers share.
inline void reserveMapped(std::string& s, std::size_t needed)
{
    if (needed > s.capacity() && needed > mappedBytes / 8)
        s.reserve(needed > mappedBytes ? needed : mappedBytes);
}

struct HeldDatagram {
    std::int64_t arrival = 0;   // wall clock, nanoseconds
    std::uint64_t records = 0;  // the records it gave
    std::uint32_t filtered = 0;
    bool rejected = false;  // counted as rejected already: never lost nor outside
    bool hasRaw = false;
    zentrel::dump::RawDatagram raw;
    std::uint32_t packetSize = 0;       // its bytes kept for the printer, at the start of the payload; 0: none
    zentrel::dump::RawEndpoint sender;  // for the printer
    std::uint64_t take = 0;             // once decided: the take it belongs to

    std::size_t recordBytes = 0;
    std::size_t payloadBytes = 0;
    std::size_t offset = 0;       // of its records in the buffer; its payload follows them
    std::size_t sizesOffset = 0;  // of its record sizes, when it has them
    bool hasSizes = false;
    std::size_t charged = 0;  // of the budget
};

class HeldDatagrams {
public:
    HeldDatagrams() = default;
    HeldDatagrams(const HeldDatagrams&) = delete;
    HeldDatagrams& operator=(const HeldDatagrams&) = delete;
    ~HeldDatagrams() { clear(); }

    bool empty() const { return heads.empty(); }
    std::size_t size() const { return heads.size(); }
    HeldDatagram& front() { return heads.front(); }
    HeldDatagram& at(std::size_t i) { return heads[i]; }

    // Appends head with its records (records, their sizes) and payload; false, holding nothing more,
    // when budget has no room, or when preTake and the budget is half used or more.
    bool add(ofxOsc::MemoryBudget& budget, const HeldDatagram& head, const std::string& records,
        const std::uint32_t* sizes, const unsigned char* payload, std::size_t payloadBytes, bool preTake);
    // The records of the front datagram copied to out, its sizes, its payload.
    void frontRecords(std::string& out) const;
    const std::uint32_t* frontSizes() const
    {
        return heads.front().hasSizes ? sizes.data() + heads.front().sizesOffset : nullptr;
    }
    const unsigned char* frontPayload() const;
    // The same of the i-th datagram; valid until the next add.
    const char* recordsAt(std::size_t i) const { return bytes.data() + heads[i].offset; }
    const std::uint32_t* sizesAt(std::size_t i) const
    {
        return heads[i].hasSizes ? sizes.data() + heads[i].sizesOffset : nullptr;
    }
    const unsigned char* payloadAt(std::size_t i) const;
    void popFront();
    // Pops every datagram, then gives the storage back.
    void clear();

    // Storage kept charged while nothing is held that is worth giving back once the datagrams stop:
    // more than a small buffer.
    bool keepsBurstStorage() const { return heads.empty() && kept > smallStorage; }
    // With nothing held: the storage and its charge go back.
    void giveBack();
    // Bytes charged for the storage while nothing is held.
    std::size_t keptCharge() const { return kept; }
    // Where a buffer for large datagrams is borrowed from and goes back to, instead of being mapped and
    // unmapped for each burst: unmapping costs every CPU that runs one of the process's threads a TLB flush.
    void usePool(ScratchPool& scratch) { pool = &scratch; }

    static constexpr std::size_t smallStorage = 4096;

private:
    // What the storage costs: a mapping the pages written, a heap block its size.
    std::size_t storage() const;
    void freeStorage();

    ofxOsc::MemoryBudget* source = nullptr;
    std::deque<HeldDatagram> heads;
    std::string bytes;  // from bytesStart on: the records and payloads of heads, in order
    std::size_t bytesStart = 0;
    std::vector<std::uint32_t> sizes;
    std::size_t sizesStart = 0;
    std::size_t touched = 0;  // the most bytes has held since its storage was made
    std::size_t kept = 0;     // charged for the storage while nothing is held
    ScratchPool* pool = &ScratchPool::process();
    bool borrowed = false;  // bytes is the pool's buffer
};
