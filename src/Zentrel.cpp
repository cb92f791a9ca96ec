/*
 * Receives OSC datagrams on one port and turns their messages into dump records for a stream,
 * directly or by way of takes. The raw copy is noted first, then parsing calls back for each
 * message and appends its record to one scratch string, and finishDatagram() holds, batches or
 * pushes the result. The pending fields and the scratch buffers carry a datagram between these
 * calls and have to be cleared before the next one. Setup leaves the port idle until start() is
 * called, and the stream can be exchanged while datagrams arrive.
 */
#include "Zentrel.h"

#include "LivePrinter.h"
#include "ThreadedStream.h"
#include "ofLog.h"
#include "ofUtils.h"

#include "DumpFormat.h"
#include "EndpointText.h"

#include <algorithm>
#include <ctime>
#include <new>

namespace dump = zentrel::dump;

Zentrel::Zentrel()
{
    if (!LivePrinter::holdsStandardOutput())
        ofStdoutLine(separator);
}

Zentrel::~Zentrel()
{
    // Receiving has to end first, as the scratch buffers below are given up without a lock.
    stop();
    if (takes) {
        // No datagram is to come: what is held goes to the take still attached, or counts as outside.
        std::lock_guard<std::mutex> guard(heldMutex);
        drainHeld(TakeLine::wallClock(), true, false);
    }
    dropScratch(record, recordBorrowed, recordTouched);
    dropScratch(heldRecords, heldRecordsBorrowed, heldRecordsTouched);
    // The charges go back only after the buffers they stand for, so the budget does not show
    // memory as free while it is still held.
    getBudget().release(scratchCharged + heldRecordsCharged + heldBatchCharged);
    getBudget().release(batchCharged);
}

// A null line returns to pushing straight to the stream and turns arrival times off again.
void Zentrel::setTakes(std::shared_ptr<const TakeLine> line)
{
    takes = std::move(line);
    setArrivalTimes(takes != nullptr);
}

// A port that cannot be used is no error to the caller: problem gets a short reason and standard
// error one full line. The range is checked first, so a number such as 70000 is never handed to
// the socket code.
void Zentrel::setup(std::int64_t requestedPort, std::shared_ptr<ThreadedStream> initialStream)
{
    port = static_cast<std::uint32_t>(requestedPort);
    setStream(std::move(initialStream));
    problem.clear();
    if (requestedPort < 1 || requestedPort > 65535) {
        problem = "port out of range";
        ofStderrLine("zentrel: data port " + std::to_string(requestedPort) + ": outside 1-65535; it is not recorded");
    } else if (!ofxOscReceiver::setup(static_cast<int>(requestedPort)) && setupLackedResource()) {
        problem = "out of resources";
        ofStderrLine("zentrel: data port " + std::to_string(requestedPort) + ": " + getLastError());
    } else if (!isListening()) {
        const bool held = portInUse();
        problem = held ? "in use" : "unable to bind";
        ofStderrLine("zentrel: data port " + std::to_string(requestedPort) + ": "
            + (held ? "in use by another program; not recording on it" : getLastError() + "; it is not recorded"));
    }
    // A failed TCP listener does not set problem, as the port still records over UDP.
    if (isListening() && !getTcpProblem().empty())
        ofStderrLine("zentrel: data port " + std::to_string(requestedPort) + ": tcp: " + getTcpProblem()
            + "; recorded over udp only");
    // -1 marks a start time not yet taken; start() replaces it.
    startMillis = -1;
    messageCount.store(0, std::memory_order_relaxed);
    started.store(false, std::memory_order_release);
}

// Keeps an entry for a port listed twice, with no socket and no stream, so that its datagrams are
// not recorded a second time.
void Zentrel::setupDuplicate(std::int64_t requestedPort)
{
    stop();
    port = static_cast<std::uint32_t>(requestedPort);
    setStream(nullptr);
    problem = "duplicate, recorded above";
    startMillis = -1;
    messageCount.store(0, std::memory_order_relaxed);
    started.store(false, std::memory_order_release);
}

// A second call while started changes nothing, so the count and the start time survive it.
void Zentrel::start()
{
    if (started.load(std::memory_order_relaxed))
        return;
    messageCount.store(0, std::memory_order_relaxed);
    if (startMillis == -1)
        startMillis = static_cast<std::int32_t>(static_cast<std::uint32_t>(ofGetElapsedTimeMillis()));
    // Stored last: a receive thread that reads true with acquire order also sees the count and
    // start time set above.
    started.store(true, std::memory_order_release);
}

// Receive threads load their own shared pointer for a push, which keeps a stream alive even if it
// is exchanged meanwhile. The plain pointer is only a quick test for whether there is one, and has
// to be read before newStream is moved from.
void Zentrel::setStream(std::shared_ptr<ThreadedStream> newStream)
{
    ThreadedStream* const pointer = newStream.get();
    std::atomic_store(&stream, std::move(newStream));
    attached.store(pointer, std::memory_order_release);
}

std::shared_ptr<ThreadedStream> Zentrel::getStream() const
{
    return std::atomic_load(&stream);
}

// Unsigned subtraction stays right when the 32-bit millisecond clock wraps: a start of -6 is
// 4294967290, and a reading of 10 after the wrap gives 16.
std::int32_t Zentrel::elapsedSince(std::uint32_t nowLow, std::int32_t startMillis)
{
    return static_cast<std::int32_t>(nowLow - static_cast<std::uint32_t>(startMillis));
}

void Zentrel::appendRecord(std::string& out, std::uint32_t port, std::int32_t elapsed, const IpEndpointName& sender,
    const zentrel::oscwire::MessageView& message)
{
    dump::encodeRecord(out, port, elapsed, static_cast<std::uint32_t>(sender.address), sender.port,
        message.message.address, message.message.typeTags, message);
}

// Takes the sender as text, which is how IPv6 senders are recorded; the overload above takes a
// numeric IPv4 address.
void Zentrel::appendRecord(std::string& out, std::uint32_t port, std::int32_t elapsed, std::string_view sender,
    int senderPort, const zentrel::oscwire::MessageView& message)
{
    dump::encodeRecord(
        out, port, elapsed, sender, senderPort, message.message.address, message.message.typeTags, message);
}

// Only the pointer to the payload is kept, so it has to stay valid until the datagram is finished.
// A null pendingPayload later means that there is no raw copy.
void Zentrel::ProcessDatagram(const zentrel::dump::RawDatagram& datagram, const unsigned char* payload)
{
    if (!started.load(std::memory_order_acquire) || (!takes && !attached.load(std::memory_order_acquire)))
        return;
    pendingRaw = datagram;
    pendingPayload = payload;
}

// Goes straight to the stream, past the pending fields, as a segment is no datagram with records
// of its own.
void Zentrel::ProcessStreamSegment(const zentrel::dump::RawDatagram& segment, const unsigned char* payload)
{
    if (!started.load(std::memory_order_acquire))
        return;
    if (std::shared_ptr<ThreadedStream> target = std::atomic_load(&stream))
        target->pushRaw(segment, payload);
}

void Zentrel::ProcessPacket(const char* data, int size, const IpEndpointName& remoteEndpoint)
{
    // The rejected count before and after parsing shows whether this datagram was rejected.
    const std::uint64_t rejectedBefore = getRejectedCount();
    ipv6SenderText.clear();
    if (const dump::RawEndpoint* from = ipv6Sender())
        dump::appendHost(ipv6SenderText, *from);
    // Stays false if parsing is left by another exception, and EndDatagram() then finishes the
    // datagram.
    packetDone = false;
    try {
        // The records of a large datagram are built in a pool buffer, not one grown for it alone.
        if (static_cast<std::size_t>(size) > keptScratch / 2 && !recordBorrowed
            && started.load(std::memory_order_acquire) && (takes || std::atomic_load(&stream))) {
            recordBorrowed = scratchPool->lend(record, recordTouched);
            chargeScratch();
        }
        ofxOscReceiver::ProcessPacket(data, size, remoteEndpoint);
    } catch (const std::bad_alloc&) {
        // No memory to build its records: the datagram is lost whole, its raw copy too.
        const bool recording = std::atomic_load(&stream) || (takes && takes->attached() != 0);
        if (started.load(std::memory_order_acquire) && recording)
            countLost();
        else
            countOutside();
        // Drops the records built before memory ran out, so they cannot join the next datagram.
        clearPending();
        packetDone = true;
        return;
    }
    finishDatagram(getRejectedCount() != rejectedBefore, data, size, remoteEndpoint);
    packetDone = true;
}

// The order of the tests matters: takes come before the receive batch, so a datagram is held even
// while a batch is open.
void Zentrel::finishDatagram(bool rejected, const char* data, int size, const IpEndpointName& sender)
{
    if (!started.load(std::memory_order_acquire)) {
        countUnrecorded(rejected, false);
        clearPending();
        return;
    }
    if (takes) {
        hold(rejected, data, size, sender);
        return;
    }
    if (inReceiveBatch()) {
        batchDatagram(rejected, data, size, sender);
        return;
    }
    if (!std::atomic_load(&stream)) {
        countUnrecorded(rejected, false);
        clearPending();
        return;
    }
    // Both are read before the push, because pushPending() clears them whether or not the stream
    // kept the datagram.
    const std::uint64_t messages = pendingRecords;
    const bool received = pendingPayload != nullptr;
    if (pushPending(rejected) && printer && messages != 0 && data)
        print(data, size, sender, messages, received);
}

// A rejected datagram is already in the rejected count; counting it here too would count it twice.
void Zentrel::countUnrecorded(bool rejected, bool lost)
{
    if (rejected)
        return;
    if (lost)
        countLost();
    else
        countOutside();
}

void Zentrel::print(const char* data, int size, const IpEndpointName& sender, std::uint64_t messages, bool received)
{
    printer->push(printHead(sender, messages, received), data, static_cast<std::size_t>(size));
}

// May run after clearPending(), which leaves pendingRaw itself alone, so the receive time is still
// there. Without one the current time is used.
LiveLine::Head Zentrel::printHead(const IpEndpointName& sender, std::uint64_t messages, bool received) const
{
    LivePrinter::Head head;
    if (received) {
        head.time = pendingRaw.received;
    } else {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        head.time = {static_cast<std::int64_t>(now.tv_sec), static_cast<std::uint32_t>(now.tv_nsec)};
    }
    if (const dump::RawEndpoint* from = ipv6Sender())
        head.sender = *from;
    else
        head.sender = {static_cast<std::uint32_t>(sender.address), static_cast<std::uint16_t>(sender.port)};
    head.port = port;
    head.messages = static_cast<std::uint32_t>(messages);
    return head;
}

void Zentrel::ProcessMessage(const osc::ReceivedMessage&, const IpEndpointName& remoteEndpoint)
{
    // The record comes from the reader's view either way.
    ProcessWalkedMessage(remoteEndpoint);
}

bool Zentrel::ProcessWalkedMessage(const IpEndpointName& remoteEndpoint)
{
    if (!started.load(std::memory_order_acquire) || (!takes && !attached.load(std::memory_order_acquire)))
        return true;
    // No filter or an empty one lets every message through; otherwise one matching pattern is
    // enough.
    if (filter && !filter->empty()) {
        const std::string_view address = walkedMessage().message.address;
        if (std::none_of(filter->begin(), filter->end(),
                [address](const zentrel::oscwire::AddressPattern& pattern) { return pattern.matches(address); })) {
            // Counted, not recorded; a datagram with nothing else to keep is pushed by no one.
            // With takes, counted once the datagram joins one.
            if (takes)
                ++pendingFiltered;
            else
                countFiltered();
            return true;
        }
    }
    const std::uint32_t now = handledMillis();
    // The growth of the scratch string is the record's size: from 120 to 164 bytes gives 44.
    const std::size_t before = record.size();
    if (ipv6SenderText.empty())
        appendRecord(record, port, elapsedSince(now, startMillis), remoteEndpoint, walkedMessage());
    else
        appendRecord(
            record, port, elapsedSince(now, startMillis), ipv6SenderText, remoteEndpoint.port, walkedMessage());
    recordSizes.push_back(static_cast<std::uint32_t>(record.size() - before));
    ++pendingRecords;
    return true;
}

void Zentrel::EndDatagram(bool rejected)
{
    // A datagram that never reached ProcessPacket (empty, too long) or that it left unfinished.
    if (!packetDone)
        finishDatagram(rejected, nullptr, 0, IpEndpointName());
    // Reset for the next datagram, which may never reach ProcessPacket().
    packetDone = false;
}

void Zentrel::chargeScratch()
{
    // The scratch buffer's storage counts too; beyond keptScratch it is given back after each datagram.
    settleCharge(scratchCharged,
        scratchStorage(record, recordBorrowed, recordTouched) + recordSizes.capacity() * sizeof(std::uint32_t));
}

// An owned string counts with its whole capacity, a borrowed one with the most bytes used so far.
// That mark never falls: sizes of 300 and then 200 leave it at 300.
std::size_t Zentrel::scratchStorage(const std::string& s, bool borrowed, std::size_t& touched)
{
    if (!borrowed)
        return s.capacity();
    touched = std::max(touched, s.size());
    return touched;
}

void Zentrel::settleCharge(std::size_t& charged, std::size_t bytes)
{
    if (bytes == charged)
        return;
    ofxOsc::MemoryBudget& budget = getBudget();
    // The new amount is charged before the old one is released, so the total never dips below what
    // is in use. Going from 1000 to 1500 bytes shows 2500 for a moment.
    budget.force(bytes);
    budget.release(charged);
    charged = bytes;
}

// Returns true only if the stream kept the datagram. The pending state is cleared on every return.
bool Zentrel::pushPending(bool rejected)
{
    if (pendingRecords == 0 && !pendingPayload) {
        clearPending();  // gives back a borrowed buffer
        return false;
    }
    // Charged before the push, while the scratch string still has its full size.
    chargeScratch();
    bool kept = false;
    std::shared_ptr<ThreadedStream> target = std::atomic_load(&stream);
    if (target) {
        const auto taken = target->pushDatagram(
            record, pendingRecords, pendingPayload ? &pendingRaw : nullptr, pendingPayload, recordSizes.data());
        // A datagram that came too late counts as outside the recording, one dropped for lack of
        // memory as lost.
        kept = taken == ThreadedStream::Taken::kept;
        if (kept)
            messageCount.fetch_add(static_cast<std::int32_t>(pendingRecords), std::memory_order_relaxed);
        else
            countUnrecorded(rejected, taken == ThreadedStream::Taken::lost);
    } else {
        countUnrecorded(rejected, false);
    }
    clearPending();
    return kept;
}

void Zentrel::clearPending()
{
    // Called for its effect on the mark: after clear() the size this datagram reached would be
    // gone.
    scratchStorage(record, recordBorrowed, recordTouched);
    record.clear();
    recordSizes.clear();
    pendingRecords = 0;
    pendingFiltered = 0;
    pendingPayload = nullptr;
    if (recordBorrowed || record.capacity() > keptScratch) {
        dropScratch(record, recordBorrowed, recordTouched);
        // Swapping with an empty vector frees the storage, which clear() would keep, so the whole
        // charge can be released.
        std::vector<std::uint32_t>().swap(recordSizes);
        getBudget().release(scratchCharged);
        scratchCharged = 0;
    }
}

// A borrowed buffer goes back to the pool with its mark of bytes used; an owned one is freed.
void Zentrel::dropScratch(std::string& s, bool& borrowed, std::size_t touched)
{
    if (borrowed)
        scratchPool->reclaim(s, touched);
    else
        std::string().swap(s);
    borrowed = false;
}
