/*
 * Merges files with two levels of heaps: each source keeps a window of its earliest unread
 * records, and one shared heap holds the front record's key for each source whose window is not
 * empty. next() takes the smallest key, removes that record from its window, refills the window
 * and pushes the new front. open() must run first, as it builds both levels.
 */
#include "DumpMerge.h"

#include <algorithm>

namespace zentrel::dump {
namespace {

// Reversed order, because the standard heap functions keep the largest element in front and the
// earliest is wanted there. It serves both TimedRecord and HeapEntry, which share the three key
// names.
struct Later {
    template <class A> bool operator()(const A& a, const A& b) const
    {
        if (a.time != b.time)
            return a.time > b.time;
        if (a.file != b.file)
            return a.file > b.file;
        return a.seq > b.seq;
    }
};

}  // namespace

int64_t ElapsedUnwrapper::operator()(uint32_t port, int32_t elapsed)
{
    for (auto& [p, last] : lastByPort) {
        if (p != port)
            continue;
        // the step taken modulo 2^32, read as signed
        int32_t step = int32_t(uint32_t(elapsed) - uint32_t(uint64_t(last)));
        // 2147483647 followed by -2147483648 is a step of 1, giving 2147483648. A small step back,
        // such as 100 to 90, stays negative. Steps must stay within the signed 32-bit range to be
        // told apart.
        last += step;
        return last;
    }
    lastByPort.emplace_back(port, elapsed);
    return elapsed;
}

struct MergedReader::Source {
    Source(Reader::Options o, size_t i) : reader(o), index(i) { }
    Reader reader;
    size_t index;
    ElapsedUnwrapper unwrap;
    std::vector<TimedRecord> window;  // min-heap by Later
    uint64_t seq = 0;
    bool done = false;
};

MergedReader::MergedReader(
    std::vector<std::string> filePaths, Reader::Options options, size_t window, ErrorSink errorSink)
    : paths(std::move(filePaths)),
      readOptions(options),
      windowSize(std::max<size_t>(window, 1)),
      sink(std::move(errorSink))
{
    // Merging needs files that end; fill() also treats Pending as the end of a source.
    readOptions.follow = false;
}

MergedReader::~MergedReader() = default;

bool MergedReader::open(std::vector<std::string>& failures)
{
    bool ok = true;
    sources.clear();
    heap.clear();
    for (size_t i = 0; i < paths.size(); ++i) {
        // A source is added even when its file fails to open, so that sources[i] keeps matching
        // paths[i].
        sources.push_back(std::make_unique<Source>(readOptions, i));
        Source& s = *sources.back();
        std::string err;
        if (!s.reader.open(paths[i], err)) {
            failures.push_back(paths[i] + ": " + err);
            s.done = true;
            ok = false;
            continue;
        }
        fill(s);
        pushTop(i);
    }
    return ok;
}

void MergedReader::fill(Source& s)
{
    ReadError err;
    while (!s.done && s.window.size() < windowSize) {
        TimedRecord t;
        switch (s.reader.next(t.record, err)) {
        case Reader::Status::Record:
            t.file = s.index;
            // Unwrapping depends on the order of reading, so it happens before the heap reorders
            // the records.
            t.time = s.unwrap(t.record.port, t.record.elapsed);
            t.seq = s.seq++;
            s.window.push_back(std::move(t));
            std::push_heap(s.window.begin(), s.window.end(), Later());
            break;
        case Reader::Status::Error:
            if (sink)
                sink(s.index, err);
            break;
        case Reader::Status::End:
        case Reader::Status::Pending:
            s.done = true;
            break;
        }
    }
}

void MergedReader::pushTop(size_t file)
{
    Source& s = *sources[file];
    if (s.window.empty())
        return;
    // The key is a copy; it stays true because the window changes only after next() has popped
    // this entry.
    const TimedRecord& top = s.window.front();
    heap.push_back(HeapEntry{top.time, file, top.seq});
    std::push_heap(heap.begin(), heap.end(), Later());
}

bool MergedReader::next(TimedRecord& out)
{
    if (heap.empty())
        return false;
    std::pop_heap(heap.begin(), heap.end(), Later());
    const size_t file = heap.back().file;
    heap.pop_back();
    Source& s = *sources[file];
    std::pop_heap(s.window.begin(), s.window.end(), Later());
    out = std::move(s.window.back());
    out.file = file;
    s.window.pop_back();
    // Refilling comes after the removal, so a record further out of place than the window reaches
    // is still returned, only late.
    fill(s);
    pushTop(file);
    return true;
}

uint64_t MergedReader::position() const
{
    uint64_t n = 0;
    for (const auto& s : sources)
        n += s->reader.position();
    return n;
}

uint64_t MergedReader::size() const
{
    uint64_t n = 0;
    for (const auto& s : sources)
        n += s->reader.size();
    return n;
}

}  // namespace zentrel::dump
