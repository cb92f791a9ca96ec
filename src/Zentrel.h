#pragma once
// Port recorder: listens on one UDP port and turns every OSC message that
// arrives while it is started and has a stream into one dump record; with raw
// capture on, every datagram it receives then also goes to the stream's raw batch.
// With a filter, only the messages whose address matches one of its OSC address patterns become
// records; the others are counted as filtered. The raw capture still takes every datagram.
// A datagram's records are built first and pushed with its raw copy in one go:
// the stream keeps both or, short of memory, neither (counted as lost).
// With a control port (setTakes) a datagram's take is decided by its kernel arrival time: it is held
// back (HeldDatagrams) until no unread /STOP can come before it and the stream of its take is
// attached; what belongs to no take is counted as outside. Without, it is pushed as it is handled,
// together with the other datagrams of its receive at the end of that receive.

#include "HeldDatagrams.h"
#include "LiveLine.h"
#include "OscPattern.h"
#include "ScratchPool.h"
#include "TakeLine.h"
#include "ThreadedStream.h"
#include "ofxOscReceiver.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class LivePrinter;

class Zentrel : public ofxOscReceiver {
public:
    // Writes the separator and a line end to standard output, unless a LivePrinter holds it.
    Zentrel();
    // Ends the receive thread before any member goes.
    ~Zentrel() override;

    // Stores port and stream, binds the port and starts receiving. A port that is
    // out of range, that another program holds or that cannot be bound otherwise is
    // reported on standard error and not listened on. A receive thread or buffers that
    // cannot be had are reported without more (setupLackedResource()): the caller ends
    // the program then.
    // Datagrams received, rejected and dropped by the kernel are counted by the base.
    void setup(std::int64_t requestedPort, std::shared_ptr<ThreadedStream> initialStream);
    // The address patterns a message must match one of to be recorded; null or empty: every
    // message. Compiled by the caller. Before setup.
    void setFilter(std::shared_ptr<const std::vector<zentrel::oscwire::AddressPattern>> patterns)
    {
        filter = std::move(patterns);
    }
    // The takes of a run with a control port; turns arrival times on. Before setup; null: record what
    // arrives while a stream is attached.
    void setTakes(std::shared_ptr<const TakeLine> line);
    // Main thread, before the stream of the take that ended at end is closed: hands on what is due and
    // says whether every datagram that arrived before end has been handled and pushed.
    bool settledBefore(std::int64_t end);
    // Stores the port of a grid slot whose port an earlier slot records; binds nothing.
    void setupDuplicate(std::int64_t requestedPort);
    // Enables recording; the first call takes the start time. Main thread.
    void start();

    // --print: every datagram the stream keeps also goes to printer, with the kernel receive time when raw
    // capture reads it, else the wall-clock time it is handled. Before setup; null: none.
    void setPrinter(LivePrinter* target) { printer = target; }
    // Where the records of large datagrams are built and copied; the process's unless set. Before setup.
    void setScratchPool(ScratchPool& pool)
    {
        scratchPool = &pool;
        held.usePool(pool);
    }

    // The stream reference is swapped whole; any thread.
    void setStream(std::shared_ptr<ThreadedStream> newStream);
    std::shared_ptr<ThreadedStream> getStream() const;

    // Why setup left the port unheard ("in use", "unable to bind", "port out of range",
    // "out of resources", "duplicate, recorded above"); empty otherwise.
    const std::string& setupProblem() const { return problem; }

    // Appends the dump record of one message, as osc/'s reader found it: the fixed fields,
    // the written values, a line feed.
    static void appendRecord(std::string& out, std::uint32_t port, std::int32_t elapsed, const IpEndpointName& sender,
        const zentrel::oscwire::MessageView& message);
    // The same with the sender's address as text (an IPv6 sender in RFC 5952).
    static void appendRecord(std::string& out, std::uint32_t port, std::int32_t elapsed, std::string_view sender,
        int senderPort, const zentrel::oscwire::MessageView& message);
    // Milliseconds from start to now on the low 32 bits of the clock, as signed 32-bit.
    static std::int32_t elapsedSince(std::uint32_t nowLow, std::int32_t startMillis);

    // Checks and dispatches one datagram, then pushes (or holds) what it gave. Receive thread; callable by tests.
    void ProcessPacket(const char* data, int size, const IpEndpointName& remoteEndpoint) override;

    std::uint32_t port = 0;
    // Messages the stream took.
    std::atomic<std::int32_t> messageCount{0};
    std::int32_t startMillis = 0;
    const std::string separator{'\0'};
    std::atomic<bool> started{false};

protected:
    void ProcessDatagram(const zentrel::dump::RawDatagram& datagram, const unsigned char* payload) override;
    // With TCP: a segment of a connection's raw capture that carries no packet's end.
    void ProcessStreamSegment(const zentrel::dump::RawDatagram& segment, const unsigned char* payload) override;
    // The receive path hands every message to ProcessWalkedMessage, which filters it or records it from
    // walkedMessage(): a subclass that acts on messages overrides that one.
    void ProcessMessage(const osc::ReceivedMessage& message, const IpEndpointName& remoteEndpoint) final;
    bool ProcessWalkedMessage(const IpEndpointName& remoteEndpoint) override;
    void EndDatagram(bool rejected) override;
    bool HoldsDatagrams() const override { return holding.load(std::memory_order_relaxed); }
    void AfterReceive() override;
    void EndBatch() override;

private:
    // Scratch storage a recorder keeps between datagrams; a datagram that needs more borrows a pool buffer.
    static constexpr std::size_t keptScratch = 4096;

    // After a datagram's dispatch: pushes, holds or counts what it gave. data: its bytes, for the printer.
    void finishDatagram(bool rejected, const char* data, int size, const IpEndpointName& sender);
    // Charges the budget for the scratch buffer's storage.
    void chargeScratch();
    // Makes charged, of the budget, bytes.
    void settleCharge(std::size_t& charged, std::size_t bytes);
    // The storage of s to charge: what it has written when borrowed (touched, raised to its size), else its capacity.
    static std::size_t scratchStorage(const std::string& s, bool borrowed, std::size_t& touched);
    // Gives back s's storage: to the pool when borrowed from it.
    void dropScratch(std::string& s, bool& borrowed, std::size_t touched);
    // With takes: the datagram's records and raw copy into the held queue, then what is due goes on.
    void hold(bool rejected, const char* data, int size, const IpEndpointName& sender);
    // Under heldMutex: hands on or counts each held datagram whose take is decided, in arrival order.
    // final: no command is to come and no stream to attach.
    // ask: may ask the control receiver how far it has read (a system call) when the delay has not passed.
    void drainHeld(std::int64_t now, bool final, bool ask);
    // Under heldMutex, within a drain: the first held datagram after those in heldBatch, decided for the
    // attached stream, joins the batch; one too large for it is pushed alone.
    void batchHeld();
    // Under heldMutex: pushes heldBatch into heldTarget, counts and prints each datagram of it as
    // pushHeld does, and pops them.
    void flushHeld();
    // Under heldMutex: after what is batched before it, the front held datagram counted unrecorded and popped.
    void dropHeld(bool lost);
    // Under heldMutex: the storage of heldBatch, to charge.
    std::size_t heldBatchStorage();
    // Under heldMutex: pushes the front held datagram into heldTarget.
    void pushHeld();
    // Counts what became of a held datagram and prints a kept one, payload: its bytes.
    void settleHeld(const HeldDatagram& h, ThreadedStream::Taken taken, const unsigned char* payload);
    // Counts a datagram that no take got, unless it was rejected.
    void countUnrecorded(bool rejected, bool lost);

    // Pushes the records and raw copy gathered for one datagram, if any, and clears them;
    // true when the stream kept them.
    bool pushPending(bool rejected);
    // Hands a kept datagram of which messages were recorded to the printer; received: pendingRaw holds its time.
    void print(const char* data, int size, const IpEndpointName& sender, std::uint64_t messages, bool received);
    LiveLine::Head printHead(const IpEndpointName& sender, std::uint64_t messages, bool received) const;

    // Without takes, within a receive: what was gathered for the datagram joins the batch, which goes into
    // its stream in one push at the end of the receive, before a datagram for another stream, and once full.
    // A datagram with more records than a batch holds is pushed on its own, in order.
    void batchDatagram(bool rejected, const char* data, int size, const IpEndpointName& sender);
    // Pushes the batch, counts and prints each datagram as pushPending does, and lets its stream go.
    void flushBatch();
    void chargeBatch();
    // The clock (ofGetElapsedTimeMillis, low 32 bits) as a message is handled: within a receive, read once,
    // as its first message is handled; every datagram of it had arrived by then.
    std::uint32_t handledMillis();
    void clearPending();

    LivePrinter* printer = nullptr;
    ScratchPool* scratchPool = &ScratchPool::process();
    std::shared_ptr<ThreadedStream> stream;          // accessed only through std::atomic_load/atomic_store
    std::atomic<ThreadedStream*> attached{nullptr};  // stream's pointer, for a look that takes no reference
    std::string problem;
    std::shared_ptr<const std::vector<zentrel::oscwire::AddressPattern>> filter;
    // Receive thread: the records of the current datagram, how many, and its raw copy.
    std::string record;
    std::vector<std::uint32_t> recordSizes;  // of each record in record
    std::uint64_t pendingRecords = 0;
    zentrel::dump::RawDatagram pendingRaw;
    const unsigned char* pendingPayload = nullptr;
    std::size_t scratchCharged = 0;     // of the budget, for the scratch buffer's storage
    bool recordBorrowed = false;        // record's storage is the pool's
    std::size_t recordTouched = 0;      // when borrowed: the bytes written into it
    std::string ipv6SenderText;         // receive thread: the current datagram's IPv6 sender, else empty
    std::uint32_t pendingFiltered = 0;  // with takes: filtered messages, counted once the take is known
    bool packetDone = false;            // the current datagram was finished by ProcessPacket

    // Receive thread: the datagrams of the current receive on their way into batchTarget, which the batch
    // holds until it is pushed; per datagram whether it was rejected and, to print, its bytes and line head.
    struct BatchNote {
        bool rejected = false;
        const char* data = nullptr;  // null: not printed
        std::size_t size = 0;
        LiveLine::Head head;
    };
    ThreadedStream::Batch batch;
    std::vector<BatchNote> batchNotes;
    std::shared_ptr<ThreadedStream> batchTarget;
    std::size_t batchCharged = 0;  // of the budget, for the batch's storage
    std::uint32_t receiveMillis = 0;
    bool receiveClockRead = false;  // receiveMillis holds the current receive's time

    std::shared_ptr<const TakeLine> takes;
    std::mutex heldMutex;  // the held queue, its copy of the line and the push of what it holds
    HeldDatagrams held;
    TakeLine::Snapshot line;
    std::string heldRecords;             // the front datagram's records on their way into the stream
    std::size_t heldRecordsCharged = 0;  // of the budget, for heldRecords' storage
    bool heldRecordsBorrowed = false;    // heldRecords' storage is the pool's
    std::size_t heldRecordsTouched = 0;  // when borrowed: the bytes written into it
    // Within a drain: the front held datagrams decided for heldTarget, on their way into it in one push.
    ThreadedStream::Batch heldBatch;
    std::shared_ptr<ThreadedStream> heldTarget;
    std::size_t heldBatchCharged = 0;  // of the budget, for heldBatch's storage
    bool heldBatchBorrowed = false;    // heldBatch's record storage is the pool's
    std::size_t heldBatchTouched = 0;  // when borrowed: the bytes written into it
    std::int64_t heldLastAdded = 0;    // wall clock as the last datagram was held
    std::atomic<bool> holding{false};  // datagrams held, or storage kept that goes once they stop
    std::int64_t commandsKnown = 0;    // the control receiver's progress as last asked
};
