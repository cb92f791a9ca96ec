/*
 * Merges through a heap with one entry per non-empty source, holding its rank and earliest key;
 * front() and next() both settle the heap before looking at it.
 */
#include "WindowedMerge.h"

namespace zentrel::dump {
namespace {

// Reversed comparison, because the standard heap functions keep the largest element in front.
struct Later {
    template <class E> bool operator()(const E& a, const E& b) const
    {
        if (a.key.time != b.key.time)
            return a.key.time > b.key.time;
        if (a.rank != b.rank)
            return a.rank > b.rank;
        return a.key.seq > b.key.seq;
    }
};

}  // namespace

void Merge::push(size_t rank)
{
    Entry e{MergeKey(), rank};
    if (!sources[rank]->front(e.key))
        return;
    heap.push_back(e);
    std::push_heap(heap.begin(), heap.end(), Later());
}

void Merge::settle()
{
    if (!started) {
        started = true;
        for (size_t i = 0; i < sources.size(); ++i)
            push(i);
    } else if (taken != SIZE_MAX) {
        // Delayed until now because the caller takes the item only after next() has returned; an
        // earlier key would be stale.
        push(taken);
    }
    taken = SIZE_MAX;
}

bool Merge::front(MergeKey& key)
{
    settle();
    if (heap.empty())
        return false;
    key = heap.front().key;
    return true;
}

MergeSource* Merge::next()
{
    settle();
    if (heap.empty())
        return nullptr;
    std::pop_heap(heap.begin(), heap.end(), Later());
    taken = heap.back().rank;
    heap.pop_back();
    return sources[taken];
}

}  // namespace zentrel::dump
