// A receive batch's datagrams taken into the stream under one lock.
#include "ThreadedStream.h"

#include <new>
#include <typeinfo>

// Each datagram stores only its two lengths; its bytes and sizes go to the end of the shared
// lists. Readers must therefore walk the batch in order and add the lengths up: after datagrams of
// 40 and 24 bytes, a third begins at offset 64. The payload pointer is kept as given, so the
// payload must stay valid until the batch is pushed.
void ThreadedStream::Batch::add(std::string_view records, const std::uint32_t* recordSizes, std::uint64_t recordCount,
    const zentrel::dump::RawDatagram* raw, const unsigned char* payload)
{
    // The old lengths are what the handler goes back to, so a failed append leaves the batch as it
    // was before this call.
    const std::size_t count = datagrams.size();
    const std::size_t filled = bytes.size();
    const std::size_t sized = sizes.size();
    try {
        Datagram& added = datagrams.emplace_back();
        added.records = recordCount;
        added.bytes = records.size();
        if (raw) {
            added.raw = *raw;
            added.payload = payload;
        }
        bytes.append(records);
        if (recordSizes)
            sizes.insert(sizes.end(), recordSizes, recordSizes + recordCount);
    } catch (const std::bad_alloc&) {
        // Shrinking allocates nothing.
        datagrams.resize(count);
        bytes.resize(filled);
        sizes.resize(sized);
        throw;
    }
}

void ThreadedStream::Batch::clear()
{
    bytes.clear();
    sizes.clear();
    datagrams.clear();
}

// Counts storage held, not contents, so an empty batch can still report what earlier ones made it
// grow to.
std::size_t ThreadedStream::Batch::capacity() const
{
    return bytes.capacity() + sizes.capacity() * sizeof(std::uint32_t) + datagrams.capacity() * sizeof(Datagram);
}

void ThreadedStream::pushBatch(Batch& batch)
{
    // A subclass's pushDatagram sees each datagram, and so does a stream that takes none: what it
    // says and returns is per push.
    if (typeid(*this) != typeid(ThreadedStream) || !ready || !isThreadRunning()) {
        pushEach(batch);
        return;
    }
    // Both flags are filled in under the lock and acted on after it is released, so a woken writer
    // does not run straight into a held lock.
    bool full = false;
    bool wake = false;
    {
        std::lock_guard<AdaptiveMutex> guard(lock);
        if (closed || rawCapture || !takeWhole(batch, full, wake))
            takeEach(batch, full, wake);
    }
    notifyAfterPush(full, wake);
}

// Needs the lock held. The verdict is set per datagram, and one that is not kept does not end the
// walk.
void ThreadedStream::takeEach(Batch& batch, bool& full, bool& wake)
{
    std::size_t offset = 0;
    const std::uint32_t* sizes = batch.sizes.data();
    for (Batch::Datagram& datagram : batch.datagrams) {
        const std::string_view records(batch.bytes.data() + offset, datagram.bytes);
        const zentrel::dump::RawDatagram* raw = rawTaken(datagram.payload ? &datagram.raw : nullptr);
        // With no records and no raw copy wanted there is nothing to lose, so this counts as kept
        // even on a closed stream.
        if (records.empty() && !raw)
            datagram.taken = Taken::kept;
        else if (closed)
            datagram.taken = Taken::late;
        else
            datagram.taken = take(records, datagram.records, raw, datagram.payload, sizes, full, wake);
        // Both positions move on whatever the verdict was, or later datagrams would be read from
        // the wrong place.
        offset += datagram.bytes;
        sizes += datagram.records;
    }
}

// Returns false before anything is changed, so the caller can fall back to takeEach() with the
// same batch.
bool ThreadedStream::takeWhole(Batch& batch, bool& full, bool& wake)
{
    // With room for all of it as the fill buffer is, each datagram on its own would be kept too.
    if (fillBuffer->size() + batch.bytes.size() > fillBuffer->bytes.capacity()
        || fillBuffer->units.size() + batch.sizes.size() > fillBuffer->units.capacity())
        return false;
    fillBuffer->bytes.append(batch.bytes);
    // Within capacity (checked above): one resize, then plain stores.
    std::vector<RecordBuffer::Unit>& units = fillBuffer->units;
    const std::size_t first = units.size();
    units.resize(first + batch.sizes.size());
    for (std::size_t i = 0; i < batch.sizes.size(); ++i)
        units[first + i] = {batch.sizes[i], 1};
    std::uint64_t taken = 0;
    for (Batch::Datagram& datagram : batch.datagrams) {
        datagram.taken = Taken::kept;
        taken += datagram.records;
    }
    if (batch.bytes.empty())
        return true;
    records += taken;
    // Clearing the flag here means one wake per wait, however many pushes follow.
    if (writerWaiting) {
        wake = true;
        writerWaiting = false;
    }
    if (rotationBytes != 0 && !rotationAsked) {
        // Each record counts one byte more than its length: three records of 40 bytes add 123.
        dumpBytesTaken += batch.bytes.size() + taken;
        if (dumpBytesTaken >= rotationBytes)
            rotationAsked = full = true;
    }
    return true;
}

void ThreadedStream::notifyAfterPush(bool full, bool wake)
{
    if (wake)
        pushed.notify_one();
    if (full && onFull)
        onFull();
}

// The string is reused between datagrams. Running out of memory loses that one datagram, and the
// walk goes on.
void ThreadedStream::pushEach(Batch& batch)
{
    std::size_t offset = 0;
    const std::uint32_t* sizes = batch.sizes.data();
    std::string records;
    for (Batch::Datagram& datagram : batch.datagrams) {
        try {
            records.assign(batch.bytes, offset, datagram.bytes);
            datagram.taken = pushDatagram(
                records, datagram.records, datagram.payload ? &datagram.raw : nullptr, datagram.payload, sizes);
        } catch (const std::bad_alloc&) {
            datagram.taken = Taken::lost;
        }
        offset += datagram.bytes;
        sizes += datagram.records;
    }
}
