// The port recorder with a control port: each datagram held until its take is decided by its arrival
// time and the stream of that take is attached, then pushed in arrival order.
#include "Zentrel.h"

#include "LivePrinter.h"
#include "ThreadedStream.h"

namespace {
// How long a datagram of a take waits for the frame to attach that take's stream.
constexpr std::int64_t streamWait = 2'000'000'000;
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
    while (!held.empty()) {
        HeldDatagram& front = held.front();
        if (front.take == 0) {
            TakeLine::Verdict verdict = TakeLine::classify(line, front.arrival, known, takes->preroll());
            if (verdict.kind == TakeLine::Verdict::wait && ask) {
                ask = false;
                commandsKnown = std::max(commandsKnown, takes->commandsKnownThrough());
                takes->refresh(line);
                known = std::max(known, commandsKnown);
                verdict = TakeLine::classify(line, front.arrival, known, takes->preroll());
            }
            if (verdict.kind == TakeLine::Verdict::wait && !fallbackTried && now - front.arrival >= takes->delay()) {
                fallbackTried = true;
                if (!takes->commandsQueued()) {
                    known = std::max(known, now - takes->delay());
                    verdict = TakeLine::classify(line, front.arrival, known, takes->preroll());
                }
            }
            if (verdict.kind == TakeLine::Verdict::wait)
                break;
            if (verdict.kind == TakeLine::Verdict::outside) {
                countUnrecorded(front.rejected, false);
                held.popFront();
                continue;
            }
            front.take = verdict.take;
        }
        const std::uint64_t attached = takes->attached();
        if (attached == front.take) {
            pushHeld();
            continue;
        }
        // Its take's stream is still to come: the frame has not handled its /START yet.
        const bool coming = attached != 0 ? attached < front.take : takes->lastAttached() < front.take;
        if (coming && !final && now - front.arrival < streamWait)
            break;
        // A take that never got a stream holds nothing; one whose stream closed without it lost it.
        countUnrecorded(front.rejected, !coming);
        held.popFront();
    }
    holding.store(!held.empty(), std::memory_order_relaxed);
}

void Zentrel::pushHeld()
{
    const HeldDatagram& front = held.front();
    std::shared_ptr<ThreadedStream> target = std::atomic_load(&stream);
    if (!target) {
        countUnrecorded(front.rejected, false);
        held.popFront();
        return;
    }
    if (front.recordBytes > keptScratch && !heldRecordsBorrowed)
        heldRecordsBorrowed = scratchPool->lend(heldRecords, heldRecordsTouched);
    held.frontRecords(heldRecords);
    settleCharge(heldRecordsCharged, scratchStorage(heldRecords, heldRecordsBorrowed, heldRecordsTouched));
    const auto taken = target->pushDatagram(heldRecords, front.records, front.hasRaw ? &front.raw : nullptr,
        front.hasRaw ? held.frontPayload() : nullptr, held.frontSizes());
    if (taken == ThreadedStream::Taken::kept) {
        messageCount.fetch_add(static_cast<std::int32_t>(front.records), std::memory_order_relaxed);
        if (front.filtered != 0)
            addFiltered(front.filtered);
        if (printer && front.records != 0 && front.packetSize != 0) {
            LivePrinter::Head head;
            head.time = {front.arrival / 1'000'000'000, static_cast<std::uint32_t>(front.arrival % 1'000'000'000)};
            head.sender = front.sender;
            head.port = port;
            head.messages = static_cast<std::uint32_t>(front.records);
            printer->push(head, reinterpret_cast<const char*>(held.frontPayload()), front.packetSize);
        }
    } else {
        countUnrecorded(front.rejected, taken == ThreadedStream::Taken::lost);
    }
    if (heldRecordsBorrowed || heldRecords.capacity() > keptScratch) {
        dropScratch(heldRecords, heldRecordsBorrowed, heldRecordsTouched);
        settleCharge(heldRecordsCharged, 0);
    }
    held.popFront();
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
