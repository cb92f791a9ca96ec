#pragma once
// Writer of one recording: producers push records from any thread; a writer
// thread swaps the filled buffer out and writes it to the dump file. With raw
// capture on, datagrams pushed as received go the same way into a pcap file
// beside the dump, named with the same stem. About once a second, and at close,
// the writer looks whether the open files were deleted and says so once per file.
// Order of use: construct, open, push (concurrently), close, destroy. A recording with rotation
// is several streams, one per file (StreamRotation).

#include "AdaptiveMutex.h"
#include "DumpFile.h"
#include "MemoryBudget.h"
#include "RawCaptureWriter.h"
#include "RawDatagram.h"
#include "RawTimeOrder.h"
#include "ofThread.h"
#include "ofUtils.h"

#include <atomic>
#include <cerrno>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// What the buffers hold, their storage and not only their content, is reserved from a memory
// budget: a datagram whose records (and raw copy) find no room there is left out whole.
class ThreadedStream : public ofThread {
public:
    // What became of a pushed datagram.
    enum class Taken {
        kept,  // in the buffers, on its way to the file
        lost,  // left out whole: no room in the budget, or an allocation failed
        late,  // the stream is not open (yet or any more)
    };

    // The files go into dataFolder (created by open when missing; a relative one is taken from the working
    // directory now). rawCapture: open and write a .pcap beside the dump file. Storage comes from budget.
    explicit ThreadedStream(const std::string& dataFolder, bool rawCapture = false,
        ofxOsc::MemoryBudget& budget = ofxOsc::MemoryBudget::process());
    // Stops a writer that still runs; records still buffered are lost.
    ~ThreadedStream() override;

    // Once the datagrams taken make the dump file (or the raw capture) reach bytes, full is called,
    // once, by the pushing thread outside the lock: the sign to rotate. Before the first push.
    void rotateAt(std::uint64_t bytes, std::function<void()> full);

    // Names and creates the dump file (and the pcap) in the data folder and starts the writer; a file
    // that cannot be created is reported, and the stream still takes and counts records. A writer that
    // cannot start is reported and leaves failed() true. Once, from the main thread or the rotation's.
    virtual void open();
    // Writes everything pushed so far, closes the file, stops the writer. Once, after open.
    virtual void close();
    // Copies the recordCount records of one datagram (concatenated; recordSizes gives each one's size,
    // or they are kept as one piece) into the fill buffer and, with raw capture on and raw given, the
    // datagram itself into the raw batch: both or neither. Any thread.
    virtual Taken pushDatagram(const std::string& records, std::uint64_t recordCount,
        const zentrel::dump::RawDatagram* raw = nullptr, const unsigned char* payload = nullptr,
        const std::uint32_t* recordSizes = nullptr);
    // The datagrams of one receive batch, in order, for pushBatch: their records concatenated with each
    // record's size, and per datagram how many records it has, its raw copy, and what became of it.
    struct Batch {
        struct Datagram {
            std::uint64_t records = 0;
            std::size_t bytes = 0;                   // of its records
            const unsigned char* payload = nullptr;  // its raw copy's payload; null: no raw copy
            zentrel::dump::RawDatagram raw;          // with a payload
            Taken taken = Taken::late;               // set by pushBatch
        };
        // Appends one datagram, its records and, when given, their recordCount sizes; may throw
        // std::bad_alloc, leaving the batch as it was.
        void add(std::string_view records, const std::uint32_t* recordSizes, std::uint64_t recordCount,
            const zentrel::dump::RawDatagram* raw, const unsigned char* payload);
        void add(const std::string& records, const std::vector<std::uint32_t>& recordSizes, std::uint64_t recordCount,
            const zentrel::dump::RawDatagram* raw, const unsigned char* payload)
        {
            add(std::string_view(records), recordSizes.empty() ? nullptr : recordSizes.data(), recordCount, raw,
                payload);
        }
        bool empty() const { return datagrams.empty(); }
        void clear();
        // Storage held, in bytes.
        std::size_t capacity() const;

        std::string bytes;
        std::vector<std::uint32_t> sizes;
        std::vector<Datagram> datagrams;
    };
    // Takes each datagram of batch as pushDatagram would, in order, under one lock, and sets what became
    // of it. A subclass sees each one through its pushDatagram. Any thread.
    virtual void pushBatch(Batch& batch);
    // One record of a datagram without raw copy; a datagram without records, raw only.
    Taken push(const std::string& record) { return pushDatagram(record, 1); }
    Taken pushRaw(const zentrel::dump::RawDatagram& datagram, const unsigned char* payload)
    {
        return pushDatagram(std::string(), 0, &datagram, payload);
    }

    // True once the dump file or the raw capture could not be created, a write to it failed
    // or it was deleted while recording. Main thread, after close.
    bool failed() const { return failureReported || rawFailureReported || dumpDeleted || rawDeleted; }
    bool rawCaptureEnabled() const { return rawCapture; }
    // The raw capture's link type raw IP, which holds IPv6 senders' datagrams too (--ipv6). Before open.
    void useRawIpLink(bool on) { rawFile.useRawIpLink(on); }
    // Whether open created the dump file, and the raw capture too when it is on. Main thread, after open.
    bool dumpFileCreated() const { return dumpCreated; }
    bool created() const { return dumpCreated && (!rawCapture || rawCreated); }

    // "out_" + local date and time + ".oscdump", fields zero-padded to two digits.
    static std::string makeFileName(const ofLocalTime& time);
    // A file of folder as the recorder's lines show it: relative to the working directory,
    // absolute when that would climb out of it, control characters escaped.
    static std::string shownPath(const std::string& folder, const std::string& name);
    // The folder the files go into: absolute, with a trailing slash.
    const std::string& folder() const { return dataFolder; }

    // What the closed file holds; read after close. Records accepted, those stored whole, bytes stored,
    // errno of the first failure (of the create when the file was not created).
    std::uint64_t recordCount() const { return records; }
    std::uint64_t storedRecordCount() const { return file.recordsWritten(); }
    std::uint64_t byteCount() const { return file.bytesWritten(); }
    int writeError() const { return file.lastError(); }
    // Datagrams accepted into the raw capture, those stored whole, and why it failed ("" if it did not);
    // read after close.
    std::uint64_t rawDatagramCount() const { return rawRecords; }
    std::uint64_t rawStoredCount() const { return rawFile.storedCount(); }
    const std::string& rawError() const { return rawFile.getLastError(); }
    // Datagrams written into the raw capture out of time order, later than its ordering window; after close.
    std::uint64_t rawLateCount() const { return rawOrder.lateCount(); }
    // errno of the first raw capture failure (ENOMEM when the batches could not be reserved), 0 if none.
    int rawWriteError() const { return rawFile.lastErrno() == 0 && rawOutOfMemory ? ENOMEM : rawFile.lastErrno(); }

    // Dump file name without folder; set by open, never changed afterwards.
    std::string filename;
    // Raw capture file name without folder, the dump's stem with ".pcap"; empty without raw capture.
    std::string rawFilename;

protected:
    void threadedFunction() override;

private:
    // Under the lock, the stream open: takes one datagram; sets full when it makes the stream reach its
    // rotation size, wake when the writer sleeps until something is pending.
    Taken take(std::string_view recordBytes, std::uint64_t recordCount, const zentrel::dump::RawDatagram* raw,
        const unsigned char* payload, const std::uint32_t* recordSizes, bool& full, bool& wake);
    // The raw copy a push hands on: none without raw capture or once its batches broke.
    const zentrel::dump::RawDatagram* rawTaken(const zentrel::dump::RawDatagram* raw) const
    {
        return rawCapture && !rawBroken.load(std::memory_order_relaxed) ? raw : nullptr;
    }
    // Under the lock, the stream open, without raw capture: takes the whole batch at once when the fill
    // buffer has room for it as it is; false, with nothing taken, otherwise.
    bool takeWhole(Batch& batch, bool& full, bool& wake);
    // Under the lock: takes each datagram of batch on its own.
    void takeEach(Batch& batch, bool& full, bool& wake);
    // Outside the lock, after a push: wakes the writer, asks for rotation.
    void notifyAfterPush(bool full, bool wake);
    // Each datagram of batch through pushDatagram.
    void pushEach(Batch& batch);
    // Writer thread: sleeps until a push leaves something pending, the writer is stopped, or timeout.
    void waitForPush(std::chrono::steady_clock::duration timeout);
    // Clears the running flag and wakes the writer if it sleeps, then joins it.
    void stopWriter();
    // Under the lock: storage for recordBytes in units more pieces in the fill buffer and a raw payload
    // (with raw on), grown within the budget; false when it has no room. May throw std::bad_alloc.
    bool makeRoom(std::size_t recordBytes, std::size_t units, const zentrel::dump::RawDatagram* raw);
    // Under the lock: the share matches the storage of every buffer.
    void settleStorage();
    // Under the lock, writer thread: gives back storage a burst left behind.
    void trimStorage();
    // Under the lock, once closed: every buffer's storage back to the budget.
    void releaseStorage();
    void writeBuffer(RecordBuffer& buffer);
    void reportFailure(const char* what);
    // Reports each open file found deleted, once. Writer thread, then close.
    void checkLinks();
    void checkLinksEverySecond();
    // Hands the batch to the time order (nothing when the capture cannot be written) and clears it.
    void takeRawBatch(zentrel::dump::RawBatch& batch);
    // Writes what the time order no longer holds back as of now (the clock before the batches were
    // taken), everything without now, and flushes; true when the file took it.
    bool writeRawHeld(const zentrel::dump::RawTime* now);
    void reportRawFailure(const char* what);

    // Path of a file of the folder, relative to the working directory as ofToDataPath gives it.
    std::string pathOf(const std::string& name) const { return ofToFolderPath(dataFolder, name, false); }

    const std::string dataFolder;
    DumpFile file;
    bool dumpCreated = false;  // set by open
    bool rawCreated = false;
    std::atomic<bool> dumpDeleted{false};
    std::atomic<bool> rawDeleted{false};
    std::chrono::steady_clock::time_point lastLinkCheck{};  // writer thread
    std::atomic<bool> ready{false};
    std::atomic<bool> failureReported{false};
    // Both guarded by the lock: records appended, and whether close has written the last of them.
    std::uint64_t records = 0;
    bool closed = false;
    // Rotation size (0: none), what the files hold of what was taken, whether full was called.
    std::uint64_t rotationBytes = 0;
    std::uint64_t dumpBytesTaken = 0;
    std::uint64_t rawBytesTaken = 0;
    bool rotationAsked = false;
    std::function<void()> onFull;
    // Guards every member the comments call guarded by the lock: producers and the writer hold it
    // briefly and often.
    AdaptiveMutex lock;
    // The writer waits here, with writerWaiting set, while nothing is pending; the push that
    // leaves something pending then wakes it, and no other push does.
    std::condition_variable_any pushed;
    bool writerWaiting = false;
    bool wroteLastRound = false;  // writer thread
    // A buffer is the records it adds to the file, with their sizes.
    RecordBuffer buffers[2];
    RecordBuffer* fillBuffer = &buffers[0];
    RecordBuffer* drainBuffer = &buffers[1];
    // Guarded by the lock: the budget's share for all buffers; the drain's storage as of the last swap
    // (the writer uses the drain outside the lock, without changing its storage); its last content.
    ofxOsc::BudgetShare storage;
    std::size_t drainStorage = 0;
    std::size_t drainWritten = 0;
    std::size_t rawDrainStorage = 0;
    // The most one writer round held, in this trim window and in the one before.
    struct RoundPeak {
        std::size_t current = 0;
        std::size_t last = 0;
        void note(std::size_t bytes) { current = std::max(current, bytes); }
        void roll()
        {
            last = current;
            current = 0;
        }
        std::size_t needed() const { return std::max(current, last); }
    };
    // Writer thread: of the record bytes, and of the raw batches' datagrams and payloads.
    RoundPeak recordPeak;
    RoundPeak rawPeak;
    std::chrono::steady_clock::time_point trimWindowStart{};

    const bool rawCapture;
    zentrel::dump::RawCaptureWriter rawFile;  // writer thread, then close
    // Between the batches and the file, with the share of the budget its storage takes: writer thread, then close.
    zentrel::dump::RawTimeOrder rawOrder;
    ofxOsc::BudgetShare rawOrderStorage;
    const zentrel::dump::RawTimeOrder::Write rawWrite;
    std::atomic<bool> rawBroken{false};  // the batches could not be reserved: copies stop
    std::atomic<bool> rawFailureReported{false};
    std::atomic<bool> rawOutOfMemory{false};  // the batches could not be reserved at open
    // Guarded by the lock like the record buffers; the drain batch is the writer's between swaps.
    std::uint64_t rawRecords = 0;
    zentrel::dump::RawBatch rawFill;
    zentrel::dump::RawBatch rawDrain;
};
