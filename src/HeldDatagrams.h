#pragma once
// What a port recorder holds back with a control port: the datagrams whose take is not decided yet,
// and those of a take whose stream the frame has not attached yet (the pre-take ring). In arrival
// order, their records, record sizes and raw copy in one buffer. Every datagram's bytes are reserved
// from a memory budget; datagrams from before any take get at most half of its limit.
// One thread at a time (the recorder's lock).

#include "MemoryBudget.h"
#include "RawDatagram.h"

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

// Grows s to hold needed bytes. A buffer for large datagrams is made at least the allocator's mapping
// threshold (main.cpp): a mapping of its own, whose untouched pages cost nothing and which goes back to
// the system when freed, instead of fragmenting the arenas that many threads' buffers share.
inline void reserveMapped(std::string& s, std::size_t needed)
{
    constexpr std::size_t mapped = 256 * 1024 + 4096;
    if (needed > s.capacity() && needed > mapped / 8)
        s.reserve(needed > mapped ? needed : mapped);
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
    void popFront();
    void clear();

private:
    ofxOsc::MemoryBudget* source = nullptr;
    std::deque<HeldDatagram> heads;
    std::string bytes;  // from bytesStart on: the records and payloads of heads, in order
    std::size_t bytesStart = 0;
    std::vector<std::uint32_t> sizes;
    std::size_t sizesStart = 0;
};
