#pragma once
// Large scratch buffers shared by the port recorders. A recorder that builds or copies the records of a
// large datagram borrows one for that datagram and gives it back after: many receive threads then do not
// grow and free blocks of that size in the allocator's few arenas for each datagram, which fragments them
// and leaves them resident beyond what the buffer limit counts. Each buffer is a mapping of its own, made
// when none is idle and kept for the next loan while the idle ones are few: what the pool holds follows
// how many datagrams are handled at once, not how many ports there are.
// A buffer lent out is its holder's to charge, for the bytes its loans have written (the pages it has
// touched): touched says how many. The idle ones are charged to the pool's budget the same way, and take at
// most an eighth of its limit. Thread-safe; each thread draws on one of a few shards first.

#include "MemoryBudget.h"

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class ScratchPool {
public:
    // The capacity of a buffer the pool makes: a mapping of its own (above the allocator's threshold,
    // main.cpp), whose pages a loan leaves untouched cost nothing.
    static constexpr std::size_t bufferBytes = 256 * 1024 + 4096;
    // The largest buffer taken back idle: one that grew while lent keeps its room up to this.
    static constexpr std::size_t largestKept = 4 * bufferBytes;

    // maxIdle: the idle buffers kept in all, spread over shards.
    ScratchPool(ofxOsc::MemoryBudget& budget, std::size_t maxIdle, std::size_t shards = 1);
    ~ScratchPool();
    ScratchPool(const ScratchPool&) = delete;
    ScratchPool& operator=(const ScratchPool&) = delete;

    // The pool of the process budget, sized by the number of CPUs.
    static ScratchPool& process();

    // Gives s a buffer of at least bufferBytes, keeping its content: an idle one, else a new one; touched:
    // the bytes earlier loans wrote into it. False, s unchanged, when no memory is left.
    bool lend(std::string& s, std::size_t& touched);
    // Takes back a buffer that lend gave s, touched: the most its loans wrote into it. Idle again unless its
    // shard keeps enough or it grew past largestKept (then freed). s is left empty without storage.
    void reclaim(std::string& s, std::size_t touched);

    std::size_t idle() const;
    std::size_t lent() const { return lentCount.load(std::memory_order_relaxed); }
    // Buffers made since the pool began.
    std::size_t made() const { return madeCount.load(std::memory_order_relaxed); }

private:
    struct Shard {
        mutable std::mutex mutex;
        std::vector<std::pair<std::string, std::size_t>> idle;  // each empty, with the bytes it has touched
        std::size_t idleBytes = 0;                              // touched, charged
    };
    std::size_t ownShard() const;
    // Under the shard's lock, waited for or only when free at once: an idle buffer out, or buffer in.
    bool takeIdle(Shard& shard, std::string& buffer, std::size_t& touched, bool wait);
    bool keepIdle(Shard& shard, std::string& buffer, std::size_t touched, bool wait);

    ofxOsc::MemoryBudget& budget;
    const std::size_t idlePerShard;
    std::vector<std::unique_ptr<Shard>> shards;
    std::atomic<std::size_t> lentCount{0};
    std::atomic<std::size_t> madeCount{0};
};
