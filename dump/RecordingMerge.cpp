/*
 * Merges dump records and captured datagrams into one time-ordered sequence. Each file has a
 * source that reads ahead into a window; one merge picks among the dumps, another among the
 * captures, and next() compares the two winners. Dump times are in ms and capture times in ns, so
 * captures are shifted to a common origin and dump times scaled up before comparing. Refilling a
 * capture and pulling the next record wait for the following next() call, which depends on what
 * the last call returned.
 */
#include "RecordingMerge.h"

#include <algorithm>

namespace zentrel::dump {
namespace {

constexpr size_t captureWindowBytes = 4u << 20;
constexpr size_t spareBytes = 4096;  // larger payload buffers are given back

// ns since the epoch, within [0, INT64_MAX]: pcap seconds are unsigned, so this holds them all
int64_t absoluteNs(const RawTime& t)
{
    // One second below the quotient leaves room for the nanoseconds: 9223372036 s plus 999999999
    // ns would already overflow.
    constexpr int64_t maxSeconds = INT64_MAX / 1000000000 - 1;
    return std::clamp<int64_t>(t.seconds, 0, maxSeconds) * 1000000000 + t.nanoseconds;
}

}  // namespace

// Adds the signed 32-bit step since the port's last value to a 64-bit time. After 2147483647, an
// elapsed of -2147483648 is a step of 1 and gives 2147483648; going from 1000 to 990 is a step of
// -10, so slightly late records keep their place. A port's first value is taken as it is.
int64_t ElapsedUnwrapper::operator()(uint32_t port, int32_t elapsed)
{
    for (auto& [p, last] : lastByPort) {
        if (p != port)
            continue;
        // the step taken modulo 2^32, read as signed
        int32_t step = int32_t(uint32_t(elapsed) - uint32_t(uint64_t(last)));
        last += step;
        return last;
    }
    lastByPort.emplace_back(port, elapsed);
    return elapsed;
}

// Refills its window in the constructor and after each take(), so reading and error reports run
// ahead of the records handed out.
class RecordingMerge::DumpSource : public MergeSource {
public:
    DumpSource(std::unique_ptr<Reader> r, DumpErrors e, size_t window)
        : reader(std::move(r)), errors(std::move(e)), items(window)
    {
        fill();
    }

    // elapsed ms
    bool front(MergeKey& key) const override { return items.front(key); }

    void take(TimedRecord& record)
    {
        items.pop(record);
        fill();
    }

private:
    void fill()
    {
        ReadError err;
        // An error uses up no place in the window, so reading goes on past damage until the window
        // is full or the file ends. Pending counts as the end, since the dump is not followed.
        while (!ended && !items.full()) {
            TimedRecord t;
            switch (reader->next(t.record, err)) {
            case Reader::Status::Record: {
                t.time = unwrap(t.record.port, t.record.elapsed);
                // Copied out before the call, because t is moved from in the same argument list.
                const int64_t time = t.time;
                items.push(std::move(t), time);
                break;
            }
            case Reader::Status::Error:
                if (errors)
                    errors(err);
                break;
            case Reader::Status::End:
            case Reader::Status::Pending:
                ended = true;
                break;
            }
        }
    }

    std::unique_ptr<Reader> reader;
    DumpErrors errors;
    ReadWindow<TimedRecord> items;
    ElapsedUnwrapper unwrap;
    bool ended = false;
};

// Holds absolute times in its window and subtracts the origin only on the way out, so it can be
// filled before the origin is known. The window is limited by payload bytes as well as by item
// count.
class RecordingMerge::CaptureSource : public MergeSource {
public:
    CaptureSource(std::unique_ptr<RawCaptureReader> r, CaptureErrors e, size_t window, uint64_t& notDatagrams)
        : reader(std::move(r)), errors(std::move(e)), items(window, captureWindowBytes), notDatagramCount(notDatagrams)
    {
    }

    // ns since origin
    bool front(MergeKey& key) const override
    {
        if (!items.front(key))
            return false;
        key.time -= origin;
        return true;
    }
    // The absolute ns of the earliest datagram held, or INT64_MAX.
    int64_t first() const
    {
        MergeKey key;
        return items.front(key) ? key.time : INT64_MAX;
    }
    void setOrigin(int64_t ns) { origin = ns; }

    // Reads on only when fill() is called.
    void take(CaptureDatagram& datagram)
    {
        // The caller's datagram still holds the buffer of an earlier one; it is saved for push()
        // to reuse before pop() overwrites it.
        if (datagram.payload.capacity() <= spareBytes)
            spare.push_back(std::move(datagram.payload));
        items.pop(datagram);
        datagram.ns = absoluteNs(datagram.time) - origin;
    }

    void fill()
    {
        RawCaptureRecord r;
        while (!ended && !items.full()) {
            const auto status = reader->next(r);
            if (status == RawCaptureReader::Status::End) {
                ended = true;
            } else if (status == RawCaptureReader::Status::Error) {
                errors(reader->getLastError());
            } else if (status == RawCaptureReader::Status::Problem) {
                // damage is reported as zentrel-cat does; other traffic is only counted
                ++notDatagramCount;
                if (!otherProtocol(r.problem))
                    errors("record " + std::to_string(r.number) + ": " + describe(r.problem) + "; left out");
            } else {
                push(r);
            }
        }
    }

private:
    void push(const RawCaptureRecord& r)
    {
        CaptureDatagram d;
        if (!spare.empty()) {
            d.payload.swap(spare.back());
            spare.pop_back();
        }
        d.payload.assign(r.payload, r.payload + r.payloadSize);
        d.time = r.time;
        d.port = r.destination.port;
        d.source = r.source;
        d.tcp = r.tcp;
        d.framing = r.framing;
        items.push(std::move(d), absoluteNs(r.time), r.payloadSize);
    }

    std::unique_ptr<RawCaptureReader> reader;
    CaptureErrors errors;
    ReadWindow<CaptureDatagram> items;
    // Refers to the counter in RecordingMerge, shared by all capture sources.
    uint64_t& notDatagramCount;
    std::vector<std::vector<unsigned char>> spare;  // payload buffers to reuse
    int64_t origin = 0;
    bool ended = false;
};

RecordingMerge::RecordingMerge(size_t window) : windowSize(window) { }

// Defined here, where DumpSource and CaptureSource are complete types, as the unique_ptr members
// need to delete them.
RecordingMerge::~RecordingMerge() = default;

void RecordingMerge::addDump(std::unique_ptr<Reader> reader, DumpErrors errors)
{
    dumps.push_back(std::make_unique<DumpSource>(std::move(reader), std::move(errors), windowSize));
}

void RecordingMerge::addCapture(std::unique_ptr<RawCaptureReader> reader, CaptureErrors errors)
{
    captures.push_back(
        std::make_unique<CaptureSource>(std::move(reader), std::move(errors), windowSize, notDatagramCount));
}

// The cast holds because start() adds nothing but DumpSource objects to dumpMerge.
void RecordingMerge::pullRecord()
{
    auto* s = static_cast<DumpSource*>(dumpMerge.next());
    haveHead = s != nullptr;
    if (s)
        s->take(head);
}

// The order matters: every capture is filled before the smallest first time is taken, and each
// gets the origin before it joins the merge, whose keys depend on it. If two captures begin at 5 s
// and 7 s, the origin is 5 s and the second starts at 2 s, level with a dump record at 2000 ms.
void RecordingMerge::start()
{
    started = true;
    for (auto& d : dumps)
        dumpMerge.add(*d);
    pullRecord();
    int64_t origin = INT64_MAX;
    for (auto& c : captures) {
        c->fill();
        origin = std::min(origin, c->first());
    }
    for (auto& c : captures) {
        // With no datagram in any capture the minimum stays INT64_MAX, and 0 is used instead.
        c->setOrigin(origin == INT64_MAX ? 0 : origin);
        captureMerge.add(*c);
    }
}

RecordingMerge::Kind RecordingMerge::next(TimedRecord& record, CaptureDatagram& datagram)
{
    // The source of the last item is read on before the fronts are compared; a capture whose
    // window had run empty would otherwise look finished. After End neither branch applies, so
    // further calls return End again.
    if (!started)
        start();
    else if (last == Kind::Record)
        pullRecord();
    else if (last == Kind::Datagram)
        lastCapture->fill();
    MergeKey capture;
    const bool haveDatagram = captureMerge.front(capture);
    // Scales ms to ns: a record at 1500 ms equals a datagram at 1500000000 ns, and the <= lets the
    // record go first.
    if (haveHead && (!haveDatagram || head.time * 1000000 <= capture.time)) {
        record = std::move(head);
        haveHead = false;
        return last = Kind::Record;
    }
    if (!haveDatagram)
        return last = Kind::End;
    // Remembered so that the next call can refill this source.
    lastCapture = static_cast<CaptureSource*>(captureMerge.next());
    lastCapture->take(datagram);
    return last = Kind::Datagram;
}

}  // namespace zentrel::dump
