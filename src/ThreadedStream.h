#pragma once
// Writer of one recording: producers push records from any thread; a writer
// thread swaps the filled buffer out and writes it to the dump file. With raw
// capture on, datagrams pushed as received go the same way into a pcap file
// beside the dump, named with the same stem. About once a second, and at close,
// the writer looks whether the open files were deleted and says so once per file.
// Order of use: construct, open, push (concurrently), close, destroy.

#include "DumpFile.h"
#include "RawCaptureWriter.h"
#include "RawDatagram.h"
#include "ofThread.h"
#include "ofUtils.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>

class ThreadedStream : public ofThread {
public:
    // rawCapture: open and write a .pcap beside the dump file.
    explicit ThreadedStream(bool rawCapture = false);
    // Stops a writer that still runs; records still buffered are lost.
    ~ThreadedStream() override;

    // Names and creates the dump file (and the pcap) in the data folder and starts the writer; a file
    // that cannot be created is reported, and the stream still takes and counts records. A writer that
    // cannot start is reported and leaves failed() true. Main thread, once.
    virtual void open();
    // Writes everything pushed so far, closes the file, stops the writer. Main thread, once.
    virtual void close();
    // Copies one record into the fill buffer. Any thread.
    virtual void push(const std::string& record);
    // Copies one received datagram into the raw batch; nothing without raw capture. Any thread.
    virtual void pushRaw(const zentrel::dump::RawDatagram& datagram, const unsigned char* payload);

    // True once the dump file or the raw capture could not be created, a write to it failed
    // or it was deleted while recording. Main thread, after close.
    bool failed() const { return failureReported || rawFailureReported || dumpDeleted || rawDeleted; }
    bool rawCaptureEnabled() const { return rawCapture; }
    // Whether open created the dump file, and the raw capture too when it is on. Main thread, after open.
    bool dumpFileCreated() const { return dumpCreated; }
    bool created() const { return dumpCreated && (!rawCapture || rawCreated); }

    // "out_" + local date and time + ".oscdump", fields zero-padded to two digits.
    static std::string makeFileName(const ofLocalTime& time);
    // A file of the data folder as the recorder's lines show it: relative to the working
    // directory, absolute when that would climb out of it.
    static std::string shownPath(const std::string& name);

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
    // errno of the first raw capture failure (ENOMEM when a datagram found no room), 0 if none.
    int rawWriteError() const { return rawFile.lastErrno() == 0 && rawOutOfMemory ? ENOMEM : rawFile.lastErrno(); }

    // Dump file name without folder; set by open, never changed afterwards.
    std::string filename;
    // Raw capture file name without folder, the dump's stem with ".pcap"; empty without raw capture.
    std::string rawFilename;

protected:
    void threadedFunction() override;

private:
    void writeBuffer(RecordBuffer& buffer);
    void reportFailure(const char* what);
    // Reports each open file found deleted, once. Writer thread, then close.
    void checkLinks();
    void checkLinksEverySecond();
    // True when the batch went to the file; clears it either way.
    bool writeRawBatch(zentrel::dump::RawBatch& batch);
    void reportRawFailure(const char* what);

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
    // A buffer is the records it adds to the file, with their sizes.
    RecordBuffer buffers[2];
    RecordBuffer* fillBuffer = &buffers[0];
    RecordBuffer* drainBuffer = &buffers[1];

    const bool rawCapture;
    zentrel::dump::RawCaptureWriter rawFile;  // writer thread, then close
    std::atomic<bool> rawBroken{false};       // a datagram found no room: copies stop
    std::atomic<bool> rawFailureReported{false};
    std::atomic<bool> rawOutOfMemory{false};  // a datagram found no room in the batch
    // Guarded by the lock like the record buffers; the drain batch is the writer's between swaps.
    std::uint64_t rawRecords = 0;
    zentrel::dump::RawBatch rawFill;
    zentrel::dump::RawBatch rawDrain;
};
