/*
 * Merges several captures into one stream of datagrams in time order while holding only a bounded
 * window of each. A caller runs open, then next until it returns false. Each next has fill top up
 * the heap of every file, compares their earliest entries and moves the winner out. A datagram
 * further out of order than its file's window comes out late.
 */
#include "capture_merge.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "RawCaptureReader.h"
#include "cli.h"
#include "input_kind.h"

namespace zentrel::replay {
namespace {

constexpr size_t windowBytes = 4u << 20;
constexpr size_t spareBytes = 4096;  // larger buffers are given back

// The standard heap functions keep the greatest element in front, so ordering by later puts the
// earliest datagram there.
bool later(const CaptureDatagram& a, const CaptureDatagram& b)
{
    const int64_t d = nsBetween(b.time, a.time);
    return d != 0 ? d > 0 : a.seq > b.seq;
}

}  // namespace

int64_t nsBetween(const dump::RawTime& a, const dump::RawTime& b)
{
    return (b.seconds - a.seconds) * 1000000000 + (int64_t(b.nanoseconds) - int64_t(a.nanoseconds));
}

struct CaptureMerge::Source {
    dump::RawCaptureReader reader;
    bool ended = false;
    uint64_t seq = 0;
    // Payload bytes now in heap; spare buffers do not count.
    size_t bytes = 0;
    std::vector<CaptureDatagram> heap;              // min-heap by (time, seq)
    std::vector<std::vector<unsigned char>> spare;  // payload buffers to reuse
};

// With a window of 0, fill would read nothing and next would report the end at once, hence at
// least 1.
CaptureMerge::CaptureMerge(std::vector<std::string> filePaths, size_t window, ErrorSink errorSink)
    : paths(std::move(filePaths)), windowSize(std::max<size_t>(window, 1)), sink(std::move(errorSink))
{
}

// Defined here because unique_ptr needs the complete Source to delete it.
CaptureMerge::~CaptureMerge() = default;

void CaptureMerge::open(std::vector<std::string>& failures)
{
    sources.clear();
    for (size_t i = 0; i < paths.size(); ++i) {
        auto s = std::make_unique<Source>();
        std::FILE* file = cli::openCapture(paths[i]);
        if (!file) {
            failures.push_back(cli::escapeName(paths[i]) + ": " + std::strerror(errno));
            s->ended = true;
        } else if (!s->reader.open(file)) {
            failures.push_back(cli::escapeName(paths[i]) + ": " + s->reader.getLastError());
            s->ended = true;
        }
        // A file that failed keeps its place, marked as ended, so an index into sources is also
        // one into paths. The sink and CaptureDatagram::file rely on that.
        sources.push_back(std::move(s));
    }
}

void CaptureMerge::fill(size_t file)
{
    Source& s = *sources[file];
    dump::RawCaptureRecord r;
    // The byte limit is tested before a record is read, so one payload may carry s.bytes past it.
    while (!s.ended && s.heap.size() < windowSize && s.bytes < windowBytes) {
        const auto status = s.reader.next(r);
        if (status == dump::RawCaptureReader::Status::End) {
            s.ended = true;
        } else if (status == dump::RawCaptureReader::Status::Error) {
            sink(file, s.reader.getLastError());
        } else if (status == dump::RawCaptureReader::Status::Problem) {
            // damage is reported as zentrel-cat does; other traffic is only counted
            ++notDatagramCount;
            if (!dump::otherProtocol(r.problem))
                sink(file, "record " + std::to_string(r.number) + ": " + dump::describe(r.problem) + "; left out");
        } else {
            CaptureDatagram d;
            if (!s.spare.empty()) {
                // Swapped in before assign, so that the old capacity is used again.
                d.payload.swap(s.spare.back());
                s.spare.pop_back();
            }
            d.payload.assign(r.payload, r.payload + r.payloadSize);
            d.time = r.time;
            d.port = r.destination.port;
            d.seq = s.seq++;
            s.bytes += r.payloadSize;
            s.heap.push_back(std::move(d));
            std::push_heap(s.heap.begin(), s.heap.end(), later);
        }
    }
}

bool CaptureMerge::next(CaptureDatagram& out)
{
    Source* best = nullptr;
    size_t bestIndex = 0;
    for (size_t i = 0; i < sources.size(); ++i) {
        // Has to come before front() is looked at: it refills the place that the last call freed,
        // perhaps with an earlier datagram.
        fill(i);
        Source& s = *sources[i];
        // Only a strictly earlier time wins, so on equal times the file listed first is kept.
        if (!s.heap.empty() && (!best || nsBetween(s.heap.front().time, best->heap.front().time) > 0)) {
            best = &s;
            bestIndex = i;
        }
    }
    if (!best)
        return false;
    std::pop_heap(best->heap.begin(), best->heap.end(), later);
    // out still holds the payload of the caller's previous datagram; it is saved before the move
    // below replaces it.
    if (out.payload.capacity() <= spareBytes)
        best->spare.push_back(std::move(out.payload));
    out = std::move(best->heap.back());
    best->heap.pop_back();
    best->bytes -= out.payload.size();
    // Set after the move, which overwrites all of out.
    out.file = bestIndex;
    return true;
}

}  // namespace zentrel::replay
