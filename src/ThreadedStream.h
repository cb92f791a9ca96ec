#pragma once
// Writer of one recording: producers push records from any thread; a writer
// thread swaps the filled buffer out and writes it to the dump file. With raw
// capture on, datagrams pushed as received go the same way into a pcap file
// beside the dump, named with the same stem.
// Order of use: construct, open, push (concurrently), close, destroy.

#include "DumpFile.h"
#include "MemoryBudget.h"
#include "RawCaptureWriter.h"
#include "RawDatagram.h"
#include "ofThread.h"
#include "ofUtils.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>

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

    // rawCapture: open and write a .pcap beside the dump file. Storage comes from budget.
    explicit ThreadedStream(bool rawCapture = false, ofxOsc::MemoryBudget& budget = ofxOsc::MemoryBudget::process());
    // Stops a writer that still runs; records still buffered are lost.
    ~ThreadedStream() override;

    // Names and creates the dump file in the data folder and starts the writer. Main thread, once.
    virtual void open();
    // Writes everything pushed so far, closes the file, stops the writer. Main thread, once.
    virtual void close();
    // Copies the recordCount records of one datagram (concatenated) into the fill buffer and, with
    // raw capture on and raw given, the datagram itself into the raw batch: both or neither. Any thread.
    virtual Taken pushDatagram(const std::string& records, std::uint64_t recordCount,
        const zentrel::dump::RawDatagram* raw = nullptr, const unsigned char* payload = nullptr);
    // One record of a datagram without raw copy; a datagram without records, raw only.
    Taken push(const std::string& record) { return pushDatagram(record, 1); }
    Taken pushRaw(const zentrel::dump::RawDatagram& datagram, const unsigned char* payload)
    {
        return pushDatagram(std::string(), 0, &datagram, payload);
    }

    // True once the dump file or the raw capture could not be created or a write to it failed.
    // Main thread, after close.
    bool failed() const { return failureReported || rawFailureReported; }
    bool rawCaptureEnabled() const { return rawCapture; }

    // "out_" + local date and time + ".oscdump", fields zero-padded to two digits.
    static std::string makeFileName(const ofLocalTime& time);

    // What the closed file holds; read after close. Records accepted, bytes stored, errno of the first failure.
    std::uint64_t recordCount() const { return records; }
    std::uint64_t byteCount() const { return file.bytesWritten(); }
    int writeError() const { return file.lastError(); }
    // Datagrams accepted into the raw capture, and why it failed ("" if it did not); read after close.
    std::uint64_t rawDatagramCount() const { return rawRecords; }
    const std::string& rawError() const { return rawFile.getLastError(); }
    // errno of the first raw capture failure, 0 if none.
    int rawWriteError() const { return rawFile.lastErrno(); }

    // Dump file name without folder; set by open, never changed afterwards.
    std::string filename;
    // Raw capture file name without folder, the dump's stem with ".pcap"; empty without raw capture.
    std::string rawFilename;

protected:
    void threadedFunction() override;

private:
    // Under the lock: storage for recordBytes more in the fill buffer and a raw payload of rawBytes
    // (with raw on), grown within the budget; false when it has no room. May throw std::bad_alloc.
    bool makeRoom(std::size_t recordBytes, const zentrel::dump::RawDatagram* raw);
    // Under the lock: the share matches the storage of every buffer.
    void settleStorage();
    // Under the lock, writer thread: gives back storage a burst left behind.
    void trimStorage();
    // Under the lock, once closed: every buffer's storage back to the budget.
    void releaseStorage();
    void writeBuffer(std::string& buffer);
    void reportFailure(const char* what);
    // True when the batch went to the file; clears it either way.
    bool writeRawBatch(zentrel::dump::RawBatch& batch);
    void reportRawFailure(const char* what);

    DumpFile file;
    std::atomic<bool> ready{false};
    std::atomic<bool> failureReported{false};
    // Both guarded by the lock: records appended, and whether close has written the last of them.
    std::uint64_t records = 0;
    bool closed = false;
    // Records are concatenated byte strings: a buffer is the file content it adds.
    std::string buffers[2];
    std::string* fillBuffer = &buffers[0];
    std::string* drainBuffer = &buffers[1];
    // Guarded by the lock: the budget's share for all buffers; the drain's storage as of the last swap
    // (the writer uses the drain outside the lock, without changing its storage); its last content.
    ofxOsc::BudgetShare storage;
    std::size_t drainStorage = 0;
    std::size_t drainWritten = 0;
    std::size_t rawDrainStorage = 0;

    const bool rawCapture;
    zentrel::dump::RawCaptureWriter rawFile;  // writer thread, then close
    std::atomic<bool> rawBroken{false};       // the raw file takes nothing more: copies stop
    std::atomic<bool> rawFailureReported{false};
    // Guarded by the lock like the record buffers; the drain batch is the writer's between swaps.
    std::uint64_t rawRecords = 0;
    zentrel::dump::RawBatch rawFill;
    zentrel::dump::RawBatch rawDrain;
};
