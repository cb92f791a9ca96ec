// The port recorder with a control port: each datagram held until its take is decided by its arrival
// time and the stream of that take is attached, then pushed in arrival order, what one drain decides
// for the stream in one batch.
#include "Zentrel.h"

#include "LivePrinter.h"
#include "ThreadedStream.h"

#include <new>

namespace {
// How long a datagram of a take waits for the frame to attach that take's stream.
constexpr std::int64_t streamWait = 2'000'000'000;
// Record bytes a drain pushes in one batch at most: a pool buffer's. A datagram with more goes alone.
constexpr std::size_t heldBatchBytes = ScratchPool::bufferBytes;
// Datagrams whose room a batch keeps between drains.
constexpr std::size_t batchDatagrams = 64;
// How long without a datagram before the held storage of a burst goes back.
constexpr std::int64_t quietSpell = 200'000'000;
}  // namespace

void Zentrel::hold(bool rejected, const char* data, int size, const IpEndpointName& sender)
{
    if (rejected && pendingRecords == 0 && !pendingPayload) {
        clearPending();
        return;
    }
    chargeScratch();
    HeldDatagram head;
    head.arrival = packetArrival();
    head.records = pendingRecords;
    head.filtered = pendingFiltered;
    head.rejected = rejected;
    if (const zentrel::dump::RawEndpoint* from = ipv6Sender())
        head.sender = *from;
    else
        head.sender = {static_cast<std::uint32_t>(sender.address), static_cast<std::uint16_t>(sender.port)};
    const unsigned char* payload = nullptr;
    std::size_t payloadBytes = 0;
    if (pendingPayload) {
        head.hasRaw = true;
        head.raw = pendingRaw;
        payload = pendingPayload;
        payloadBytes = pendingRaw.size;
    } else if (printer && data && pendingRecords != 0) {
        payload = reinterpret_cast<const unsigned char*>(data);
        payloadBytes = static_cast<std::size_t>(size);
    }
    if (printer && data && pendingRecords != 0 && payloadBytes >= static_cast<std::size_t>(size))
        head.packetSize = static_cast<std::uint32_t>(size);

    std::lock_guard<std::mutex> guard(heldMutex);
    const std::int64_t now = TakeLine::wallClock();
    // Before any take the ring makes room by its oldest datagrams; within one, what finds no room is lost.
    const bool preTake = takes->attached() == 0 && !takes->open();
    while (!held.add(getBudget(), head, record, recordSizes.empty() ? nullptr : recordSizes.data(), payload,
        payloadBytes, preTake)) {
        if (!preTake || held.empty()) {
            countUnrecorded(rejected, !preTake);
            if (!preTake && !rejected)
                getBudget().noteLost();
            break;
        }
        countUnrecorded(held.front().rejected, held.front().take != 0);
        held.popFront();
    }
    clearPending();
    heldLastAdded = now;
    drainHeld(now, false, false);
}

void Zentrel::drainHeld(std::int64_t now, bool final, bool ask)
{
    takes->refresh(line);
    // With no command to come every datagram is decided; else as far as the control receiver has read,
    // or past the delay, unless commands wait unread on the control socket: the control thread is only
    // behind then (off the CPU), and what it reads may still bound the datagram's take.
    std::int64_t known = final ? TakeLine::never : commandsKnown;
    bool fallbackTried = final;
    // The datagrams decided for the attached stream gather in heldBatch, still held, until it is pushed.
    while (held.size() > heldBatch.datagrams.size()) {
        HeldDatagram& next = held.at(heldBatch.datagrams.size());
        if (next.take == 0) {
            TakeLine::Verdict verdict = TakeLine::classify(line, next.arrival, known, takes->preroll());
            if (verdict.kind == TakeLine::Verdict::wait && ask) {
                ask = false;
                commandsKnown = std::max(commandsKnown, takes->commandsKnownThrough());
                takes->refresh(line);
                known = std::max(known, commandsKnown);
                verdict = TakeLine::classify(line, next.arrival, known, takes->preroll());
            }
            if (verdict.kind == TakeLine::Verdict::wait && !fallbackTried && now - next.arrival >= takes->delay()) {
                fallbackTried = true;
                if (!takes->commandsQueued()) {
                    known = std::max(known, now - takes->delay());
                    verdict = TakeLine::classify(line, next.arrival, known, takes->preroll());
                }
            }
            if (verdict.kind == TakeLine::Verdict::wait)
                break;
            if (verdict.kind == TakeLine::Verdict::outside) {
                dropHeld(false);
                continue;
            }
            next.take = verdict.take;
        }
        const std::uint64_t attachedTake = takes->attached();
        if (attachedTake == next.take) {
            batchHeld();
            continue;
        }
        // Its take's stream is still to come: the frame has not handled its /START yet.
        const bool coming = attachedTake != 0 ? attachedTake < next.take : takes->lastAttached() < next.take;
        if (coming && !final && now - next.arrival < streamWait)
            break;
        // A take that never got a stream holds nothing; one whose stream closed without it lost it.
        dropHeld(!coming);
    }
    flushHeld();
    heldTarget.reset();
    if (heldBatchBorrowed || heldBatch.bytes.capacity() > keptScratch)
        dropScratch(heldBatch.bytes, heldBatchBorrowed, heldBatchTouched);
    if (heldBatch.datagrams.capacity() > batchDatagrams) {
        std::vector<ThreadedStream::Batch::Datagram>().swap(heldBatch.datagrams);
        std::vector<std::uint32_t>().swap(heldBatch.sizes);
    }
    settleCharge(heldBatchCharged, heldBatchStorage());
    // The storage of a burst stays while datagrams keep coming.
    if (held.empty() && (final || now - heldLastAdded >= quietSpell))
        held.giveBack();
    holding.store(!held.empty() || held.keepsBurstStorage(), std::memory_order_relaxed);
}

void Zentrel::batchHeld()
{
    // What the batch holds goes to the stream it was gathered for; its reference keeps that one open.
    if (!heldTarget || attached.load(std::memory_order_acquire) != heldTarget.get()) {
        flushHeld();
        heldTarget = std::atomic_load(&stream);
    }
    if (!heldTarget) {
        dropHeld(false);
        return;
    }
    const HeldDatagram& next = held.at(heldBatch.datagrams.size());
    // Records kept as one piece, without sizes, are pushed alone, as are more than a batch takes.
    if ((next.records != 0 && !next.hasSizes) || next.recordBytes > heldBatchBytes) {
        flushHeld();
        pushHeld();
        return;
    }
    if (heldBatch.bytes.size() + next.recordBytes > heldBatchBytes)
        flushHeld();
    try {
        const std::size_t needed = heldBatch.bytes.size() + next.recordBytes;
        if (needed > heldBatch.bytes.capacity() && needed > keptScratch && !heldBatchBorrowed)
            heldBatchBorrowed = scratchPool->lend(heldBatch.bytes, heldBatchTouched);
        const std::size_t at = heldBatch.datagrams.size();
        heldBatch.add(std::string_view(held.recordsAt(at), next.recordBytes), held.sizesAt(at), next.records,
            next.hasRaw ? &next.raw : nullptr, next.hasRaw ? held.payloadAt(at) : nullptr);
    } catch (const std::bad_alloc&) {
        // The batch is as it was; the datagram goes on alone.
        flushHeld();
        pushHeld();
    }
}

void Zentrel::flushHeld()
{
    const std::size_t count = heldBatch.datagrams.size();
    if (count == 0)
        return;
    settleCharge(heldBatchCharged, heldBatchStorage());
    heldTarget->pushBatch(heldBatch);
    for (std::size_t i = 0; i < count; ++i)
        settleHeld(held.at(i), heldBatch.datagrams[i].taken, held.payloadAt(i));
    for (std::size_t i = 0; i < count; ++i)
        held.popFront();
    heldBatch.clear();
}

void Zentrel::dropHeld(bool lost)
{
    flushHeld();
    countUnrecorded(held.front().rejected, lost);
    held.popFront();
}

std::size_t Zentrel::heldBatchStorage()
{
    return scratchStorage(heldBatch.bytes, heldBatchBorrowed, heldBatchTouched)
        + heldBatch.sizes.capacity() * sizeof(std::uint32_t)
        + heldBatch.datagrams.capacity() * sizeof(ThreadedStream::Batch::Datagram);
}

void Zentrel::pushHeld()
{
    const HeldDatagram& front = held.front();
    if (front.recordBytes > keptScratch && !heldRecordsBorrowed)
        heldRecordsBorrowed = scratchPool->lend(heldRecords, heldRecordsTouched);
    held.frontRecords(heldRecords);
    settleCharge(heldRecordsCharged, scratchStorage(heldRecords, heldRecordsBorrowed, heldRecordsTouched));
    const auto taken = heldTarget->pushDatagram(heldRecords, front.records, front.hasRaw ? &front.raw : nullptr,
        front.hasRaw ? held.frontPayload() : nullptr, held.frontSizes());
    settleHeld(front, taken, held.frontPayload());
    if (heldRecordsBorrowed || heldRecords.capacity() > keptScratch) {
        dropScratch(heldRecords, heldRecordsBorrowed, heldRecordsTouched);
        settleCharge(heldRecordsCharged, 0);
    }
    held.popFront();
}

void Zentrel::settleHeld(const HeldDatagram& h, ThreadedStream::Taken taken, const unsigned char* payload)
{
    if (taken != ThreadedStream::Taken::kept) {
        countUnrecorded(h.rejected, taken == ThreadedStream::Taken::lost);
        return;
    }
    messageCount.fetch_add(static_cast<std::int32_t>(h.records), std::memory_order_relaxed);
    if (h.filtered != 0)
        addFiltered(h.filtered);
    if (printer && h.records != 0 && h.packetSize != 0) {
        LivePrinter::Head head;
        head.time = {h.arrival / 1'000'000'000, static_cast<std::uint32_t>(h.arrival % 1'000'000'000)};
        head.sender = h.sender;
        head.port = port;
        head.messages = static_cast<std::uint32_t>(h.records);
        printer->push(head, reinterpret_cast<const char*>(payload), h.packetSize);
    }
}

void Zentrel::AfterReceive()
{
    if (!holding.load(std::memory_order_relaxed))
        return;
    std::lock_guard<std::mutex> guard(heldMutex);
    drainHeld(TakeLine::wallClock(), false, true);
}

bool Zentrel::settledBefore(std::int64_t end)
{
    if (!takes)
        return true;
    const std::int64_t now = TakeLine::wallClock();
    std::int64_t front = TakeLine::never;
    {
        std::lock_guard<std::mutex> guard(heldMutex);
        drainHeld(now, false, true);
        if (!held.empty())
            front = held.front().arrival;
    }
    if (front < end)
        return false;
    // Every datagram that arrived before end was read.
    return handledThroughNow() >= end;
}
