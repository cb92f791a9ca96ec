/*
 * Lends large string buffers and keeps returned ones idle in shards, each under its own mutex.
 * lend and reclaim begin at the calling thread's shard and visit the others only where the lock is
 * free at once. The touched count travels with a buffer: charged to the budget while it is idle,
 * released when it is lent. Each successful lend needs one reclaim, which also lowers the lent
 * count.
 */
#include "ScratchPool.h"

#include <algorithm>
#include <new>
#include <thread>

// The share is rounded up, so the shards together may keep more than maxIdle: 10 over 4 shards is
// 3 each. A shardCount of 0 is taken as 1, which keeps this division and the modulo in ownShard
// valid.
ScratchPool::ScratchPool(ofxOsc::MemoryBudget& budget, std::size_t maxIdle, std::size_t shardCount)
    : budget(budget),
      idlePerShard((maxIdle + std::max<std::size_t>(shardCount, 1) - 1) / std::max<std::size_t>(shardCount, 1))
{
    for (std::size_t i = 0; i < std::max<std::size_t>(shardCount, 1); ++i) {
        shards.push_back(std::make_unique<Shard>());
        // Room for the full share up front: emplace_back in keepIdle then never has to allocate
        // under the lock.
        shards.back()->idle.reserve(idlePerShard);
    }
}

ScratchPool::~ScratchPool()
{
    for (const auto& shard : shards)
        budget.release(shard->idleBytes);
}

ScratchPool& ScratchPool::process()
{
    // Never destroyed: a recorder may give its buffer back while the process ends.
    const std::size_t cpus = std::max(1u, std::thread::hardware_concurrency());
    // 8 CPUs give 256 idle buffers over 8 shards; from 16 CPUs on there are 512 over 16.
    static ScratchPool* const pool = new ScratchPool(ofxOsc::MemoryBudget::process(),
        std::clamp<std::size_t>(32 * cpus, 16, 512), std::clamp<std::size_t>(cpus, 1, 16));
    return *pool;
}

std::size_t ScratchPool::ownShard() const
{
    // Threads take the shards in turn as they first borrow: a recorder's thread keeps its shard.
    static std::atomic<std::size_t> nextThread{0};
    thread_local const std::size_t thread = nextThread.fetch_add(1, std::memory_order_relaxed);
    return thread % shards.size();
}

bool ScratchPool::takeIdle(Shard& shard, std::string& buffer, std::size_t& touched, bool wait)
{
    std::unique_lock<std::mutex> guard(shard.mutex, std::defer_lock);
    if (wait)
        guard.lock();
    else if (!guard.try_lock())
        return false;
    if (shard.idle.empty())
        return false;
    buffer.swap(shard.idle.back().first);
    touched = shard.idle.back().second;
    shard.idle.pop_back();
    shard.idleBytes -= touched;
    budget.release(touched);
    return true;
}

bool ScratchPool::keepIdle(Shard& shard, std::string& buffer, std::size_t touched, bool wait)
{
    std::unique_lock<std::mutex> guard(shard.mutex, std::defer_lock);
    if (wait)
        guard.lock();
    else if (!guard.try_lock())
        return false;
    // Each shard has an equal part of the eighth: a limit of 64 MiB with 8 shards allows 1 MiB of
    // touched bytes each. On refusal buffer is left intact, so reclaim can offer it to the next
    // shard.
    if (shard.idle.size() == idlePerShard || shard.idleBytes + touched > budget.limit() / 8 / shards.size())
        return false;
    budget.force(touched);
    shard.idleBytes += touched;
    shard.idle.emplace_back(std::move(buffer), touched);
    return true;
}

bool ScratchPool::lend(std::string& s, std::size_t& touched)
{
    // The thread's own shard, else any other that is free at once, else a new buffer.
    const std::size_t own = ownShard();
    std::string buffer;
    touched = 0;
    for (std::size_t i = 0; i < shards.size(); ++i)
        if (takeIdle(*shards[(own + i) % shards.size()], buffer, touched, i == 0))
            break;
    // Counted before anything can throw, because reclaim in the handler counts it down again.
    lentCount.fetch_add(1, std::memory_order_relaxed);
    try {
        // Idle buffers have at least this capacity, since reclaim drops smaller ones, so this
        // makes a buffer only when no shard gave one.
        if (buffer.capacity() < bufferBytes) {
            buffer.reserve(bufferBytes);
            madeCount.fetch_add(1, std::memory_order_relaxed);
        }
        buffer.append(s);
    } catch (const std::bad_alloc&) {
        reclaim(buffer, touched);
        return false;
    }
    // s is not modified before this point, which is what leaves it unchanged on failure. Its old
    // storage is freed with buffer.
    s.swap(buffer);
    return true;
}

void ScratchPool::reclaim(std::string& s, std::size_t touched)
{
    // Taking the storage into a local empties s on every path and frees the buffer on return
    // unless a shard moved it out.
    std::string buffer;
    buffer.swap(s);
    buffer.clear();
    lentCount.fetch_sub(1, std::memory_order_relaxed);
    const std::size_t room = buffer.capacity();
    if (room < bufferBytes || room > largestKept)
        return;
    touched = std::min(touched, room);
    const std::size_t own = ownShard();
    for (std::size_t i = 0; i < shards.size(); ++i)
        if (keepIdle(*shards[(own + i) % shards.size()], buffer, touched, i == 0))
            return;
}

std::size_t ScratchPool::idle() const
{
    std::size_t count = 0;
    for (const auto& shard : shards) {
        // One shard is locked at a time, so the sum may mix different moments while other threads
        // borrow.
        std::lock_guard<std::mutex> guard(shard->mutex);
        count += shard->idle.size();
    }
    return count;
}
