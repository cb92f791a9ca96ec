/*
 * Keeps byte counters that several threads may change at once: a claim is a compare-and-swap loop
 * that reads the counter, tests the limit and tries again if another thread got in between. Burst
 * room passes through two counters, first its own quarter and then the overall use, and what the
 * second refuses is handed back to the first. A BudgetShare remembers what one holder has taken
 * and moves the budget by the difference.
 */
#include "MemoryBudget.h"

#include <algorithm>

namespace ofxOsc {
namespace {

// Adds to counter as many whole units of wanted as fit below cap(), read again on each try;
// returns the bytes added.
template <class Cap>
std::uint64_t addUnits(std::atomic<std::uint64_t>& counter, std::uint64_t wanted, std::uint64_t unit, Cap cap)
{
    if (unit == 0)
        return 0;
    std::uint64_t current = counter.load(std::memory_order_relaxed);
    std::uint64_t granted = 0;
    do {
        const std::uint64_t capNow = cap();
        // Dividing and multiplying by unit rounds down: with 30 bytes free, 50 wanted and a unit
        // of 8, 24 are granted.
        granted = std::min(wanted, current < capNow ? capNow - current : 0) / unit * unit;
        if (granted == 0)
            return 0;
    } while (!counter.compare_exchange_weak(current, current + granted, std::memory_order_relaxed));
    return granted;
}

}  // namespace

MemoryBudget& MemoryBudget::process()
{
    static MemoryBudget budget;
    return budget;
}

bool MemoryBudget::reserve(std::uint64_t bytes)
{
    std::uint64_t current = inUse.load(std::memory_order_relaxed);
    do {
        const std::uint64_t limitNow = limit();
        // The first test keeps limitNow - current from wrapping, since force or a lowered limit
        // can leave the use above the limit.
        if (current > limitNow || bytes > limitNow - current)
            return false;
    } while (!inUse.compare_exchange_weak(current, current + bytes, std::memory_order_relaxed));
    return true;
}

std::uint64_t MemoryBudget::reserveUpTo(std::uint64_t wanted, std::uint64_t unit)
{
    return addUnits(inUse, wanted, unit, [this] { return limit(); });
}

std::uint64_t MemoryBudget::reserveBurst(std::uint64_t wanted, std::uint64_t unit)
{
    const std::uint64_t granted = addUnits(burstInUse, wanted, unit, [this] { return limit() / 4; });
    if (granted == 0)
        return 0;
    const std::uint64_t reserved = reserveUpTo(granted, unit);
    // With 96 bytes granted as burst but 64 reserved overall, 32 go back here.
    burstInUse.fetch_sub(granted - reserved, std::memory_order_relaxed);
    return reserved;
}

std::uint64_t MemoryBudget::burstShare(std::uint64_t unit) const
{
    const std::uint64_t holders = std::max(1u, burstHolders.load(std::memory_order_relaxed));
    // Room for 64 units among 3 holders gives 21 units each.
    return unit == 0 ? 0 : std::max<std::uint64_t>(1, limit() / 4 / unit / holders) * unit;
}

void MemoryBudget::releaseBurst(std::uint64_t bytes)
{
    burstInUse.fetch_sub(bytes, std::memory_order_relaxed);
    release(bytes);
}

bool BudgetShare::grow(std::uint64_t bytes)
{
    if (!budget->reserve(bytes))
        return false;
    held += bytes;
    return true;
}

void BudgetShare::settle(std::uint64_t bytes)
{
    if (bytes > held)
        budget->force(bytes - held);
    else
        budget->release(held - bytes);
    held = bytes;
}

}  // namespace ofxOsc
