// The k-way merge of recordings read through windows: each source holds up to a count (and a
// byte total) of items read ahead, sorted by time, so items a little out of order within a
// recording come out sorted; the sources are merged by the time of their earliest items.
// Equal times keep the order read within a source, then the order the sources were added.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zentrel::dump {

// Where an item goes: its time (in a unit all the sources merged share), then its order
// within its source.
struct MergeKey {
    int64_t time = 0;
    uint64_t seq = 0;
};

// A recording read ahead; the merge looks at its earliest item only.
class MergeSource {
public:
    virtual ~MergeSource() = default;
    // The key of the earliest item held; false when none is left.
    virtual bool front(MergeKey& key) const = 0;
};

// The items read ahead of one source, earliest first.
template <class Item> class ReadWindow {
public:
    explicit ReadWindow(size_t maxItems, size_t maxBytes = SIZE_MAX)
        : itemLimit(std::max<size_t>(maxItems, 1)), byteLimit(maxBytes)
    {
    }

    bool full() const { return heap.size() >= itemLimit || bytes >= byteLimit; }

    // Adds an item read at time, of size bytes; its order is the count of items added before.
    void push(Item&& item, int64_t time, size_t size = 0)
    {
        heap.push_back(Entry{MergeKey{time, seq++}, size, std::move(item)});
        std::push_heap(heap.begin(), heap.end(), later);
        bytes += size;
    }

    bool front(MergeKey& key) const
    {
        if (heap.empty())
            return false;
        key = heap.front().key;
        return true;
    }

    // Moves the earliest item to out; the window is not empty.
    void pop(Item& out)
    {
        std::pop_heap(heap.begin(), heap.end(), later);
        out = std::move(heap.back().item);
        bytes -= heap.back().size;
        heap.pop_back();
    }

private:
    struct Entry {
        MergeKey key;
        size_t size;
        Item item;
    };
    static bool later(const Entry& a, const Entry& b)
    {
        return a.key.time != b.key.time ? a.key.time > b.key.time : a.key.seq > b.key.seq;
    }

    size_t itemLimit, byteLimit;
    size_t bytes = 0;
    uint64_t seq = 0;
    std::vector<Entry> heap;  // min-heap by key
};

// Picks, item by item, the source whose earliest item comes next.
class Merge {
public:
    // Sources are ranked in the order added; add them all before the first front() or next().
    void add(MergeSource& source) { sources.push_back(&source); }

    // The key of the item that comes next; false when every source is empty.
    bool front(MergeKey& key);
    // The source whose earliest item comes next, nullptr when every source is empty. That
    // item is to be taken from it (and the source read on, or not) before the next call.
    MergeSource* next();

private:
    struct Entry {
        MergeKey key;
        size_t rank;
    };
    void push(size_t rank);
    // Puts the source last handed out back in, with its earliest item now.
    void settle();

    std::vector<MergeSource*> sources;
    std::vector<Entry> heap;  // min-heap by (key.time, rank, key.seq)
    bool started = false;
    size_t taken = SIZE_MAX;  // rank of the source last handed out
};

}  // namespace zentrel::dump
