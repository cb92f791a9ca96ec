#pragma once
// The one cap on what the recorder holds in user space: receive arenas, record
// buffers, raw batches. Every holder reserves bytes before it lets memory grow
// and releases them once given back; what does not fit is refused, so that the
// holder drops what it was about to keep instead. Thread-safe, lock-free.

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace ofxOsc {

class MemoryBudget {
public:
    static constexpr std::uint64_t defaultLimit = std::uint64_t{256} << 20;

    explicit MemoryBudget(std::uint64_t limit = defaultLimit) : cap(limit) { }
    MemoryBudget(const MemoryBudget&) = delete;
    MemoryBudget& operator=(const MemoryBudget&) = delete;

    // The budget every receiver and stream of the process draws from.
    static MemoryBudget& process();

    void setLimit(std::uint64_t limit) { cap.store(limit, std::memory_order_relaxed); }
    std::uint64_t limit() const { return cap.load(std::memory_order_relaxed); }
    std::uint64_t used() const { return inUse.load(std::memory_order_relaxed); }

    // All of bytes, or nothing and false when they would pass the limit.
    bool reserve(std::uint64_t bytes);
    // As many whole units of wanted as fit, at most wanted; returns the bytes reserved.
    std::uint64_t reserveUpTo(std::uint64_t wanted, std::uint64_t unit);
    // The same for room held only while a burst is handled (receive slots): all of it together stays
    // within a quarter of the limit, so that the buffers that keep what is received have the rest.
    // Given back with releaseBurst.
    std::uint64_t reserveBurst(std::uint64_t wanted, std::uint64_t unit);
    void releaseBurst(std::uint64_t bytes);
    // The holders of burst room share it: each holds at most its equal part (burstShare), so that busy
    // receivers that came first do not leave the others a slot at a time. A holder joins before it reserves
    // its first burst and leaves once it has given back its last.
    void joinBurst() { burstHolders.fetch_add(1, std::memory_order_relaxed); }
    void leaveBurst() { burstHolders.fetch_sub(1, std::memory_order_relaxed); }
    // An equal part of the burst room for each holder, in whole units; at least one unit.
    std::uint64_t burstShare(std::uint64_t unit) const;
    // Counts bytes whatever the limit: the least a holder needs to work at all.
    void force(std::uint64_t bytes) { inUse.fetch_add(bytes, std::memory_order_relaxed); }
    void release(std::uint64_t bytes) { inUse.fetch_sub(bytes, std::memory_order_relaxed); }

    // Datagrams dropped for want of room, counted by whoever dropped them; for the notices.
    void noteLost() { lostCount.fetch_add(1, std::memory_order_relaxed); }
    std::uint64_t lost() const { return lostCount.load(std::memory_order_relaxed); }

private:
    std::atomic<std::uint64_t> cap;
    std::atomic<std::uint64_t> inUse{0};
    std::atomic<std::uint64_t> burstInUse{0};  // part of inUse
    std::atomic<unsigned> burstHolders{0};
    std::atomic<std::uint64_t> lostCount{0};
};

// Bytes reserved from a budget, released on destruction; movable, not copyable.
class BudgetShare {
public:
    explicit BudgetShare(MemoryBudget& budget) : budget(&budget) { }
    ~BudgetShare() { budget->release(held); }
    BudgetShare(const BudgetShare&) = delete;
    BudgetShare& operator=(const BudgetShare&) = delete;

    std::uint64_t bytes() const { return held; }
    // Grows the share by bytes when they fit; false leaves it as it was.
    bool grow(std::uint64_t bytes);
    // Makes the share exactly bytes: grows it whatever the limit, or gives back the rest.
    void settle(std::uint64_t bytes);
    MemoryBudget& source() const { return *budget; }

private:
    MemoryBudget* budget;
    std::uint64_t held = 0;
};

}  // namespace ofxOsc
