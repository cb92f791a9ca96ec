// The port recorder without a control port: the datagrams of one receive go into the stream in one push.
#include "Zentrel.h"

#include "LivePrinter.h"
#include "ofUtils.h"

#include <new>

namespace {
// Record bytes a batch gathers at most before it is pushed; a datagram with more is pushed alone.
constexpr std::size_t batchBytes = 8192;
}  // namespace

void Zentrel::batchDatagram(bool rejected, const char* data, int size, const IpEndpointName& sender)
{
    if (!batch.empty() && batch.bytes.size() + record.size() > batchBytes)
        flushBatch();
    // What the batch holds goes to the stream it was gathered for; the batch's reference keeps that one open.
    ThreadedStream* const current = attached.load(std::memory_order_acquire);
    if (current != batchTarget.get()) {
        flushBatch();
        if (current)
            batchTarget = std::atomic_load(&stream);
    }
    if (!batchTarget) {
        countUnrecorded(rejected, false);
        clearPending();
        return;
    }
    const std::uint64_t messages = pendingRecords;
    const bool received = pendingPayload != nullptr;
    if (messages == 0 && !received) {
        clearPending();  // nothing to push, nothing to count
        return;
    }
    if (record.size() > batchBytes) {
        // The batch is empty: pushed as it is, without a copy.
        flushBatch();
        if (pushPending(rejected) && printer && messages != 0 && data)
            print(data, size, sender, messages, received);
        return;
    }
    chargeScratch();
    try {
        BatchNote& note = batchNotes.emplace_back();
        note.rejected = rejected;
        if (printer && messages != 0 && data) {
            note.data = data;
            note.size = static_cast<std::size_t>(size);
            note.head = printHead(sender, messages, received);
        }
        try {
            if (batch.bytes.capacity() < batchBytes)
                batch.bytes.reserve(batchBytes);
            batch.add(record, recordSizes, messages, received ? &pendingRaw : nullptr, pendingPayload);
        } catch (const std::bad_alloc&) {
            batchNotes.pop_back();
            throw;
        }
    } catch (const std::bad_alloc&) {
        // No room to gather it: lost whole, as a push without room.
        if (!rejected)
            countLost();
    }
    clearPending();
}

void Zentrel::flushBatch()
{
    if (!batch.empty()) {
        batchTarget->pushBatch(batch);
        std::uint64_t kept = 0;
        for (std::size_t i = 0; i < batch.datagrams.size(); ++i) {
            const ThreadedStream::Batch::Datagram& datagram = batch.datagrams[i];
            if (datagram.taken == ThreadedStream::Taken::kept)
                kept += datagram.records;
            else
                countUnrecorded(batchNotes[i].rejected, datagram.taken == ThreadedStream::Taken::lost);
        }
        if (kept != 0)
            messageCount.fetch_add(static_cast<std::int32_t>(kept), std::memory_order_relaxed);
        for (std::size_t i = 0; printer && i < batch.datagrams.size(); ++i) {
            const BatchNote& note = batchNotes[i];
            if (note.data && batch.datagrams[i].taken == ThreadedStream::Taken::kept)
                printer->push(note.head, note.data, note.size);
        }
        chargeBatch();
        batch.clear();
        batchNotes.clear();
    }
    batchTarget.reset();
}

void Zentrel::chargeBatch()
{
    // What the batch gathers is bounded, so its storage stays; the budget counts it.
    const std::size_t storage = batch.capacity() + batchNotes.capacity() * sizeof(BatchNote);
    if (storage != batchCharged) {
        getBudget().force(storage);
        getBudget().release(batchCharged);
        batchCharged = storage;
    }
}

void Zentrel::EndBatch()
{
    receiveClockRead = false;
    flushBatch();
}

std::uint32_t Zentrel::handledMillis()
{
    if (!inReceiveBatch())
        return static_cast<std::uint32_t>(ofGetElapsedTimeMillis());
    if (!receiveClockRead) {
        receiveMillis = static_cast<std::uint32_t>(ofGetElapsedTimeMillis());
        receiveClockRead = true;
    }
    return receiveMillis;
}
