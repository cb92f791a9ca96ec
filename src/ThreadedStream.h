#pragma once
// Writer of one recording: producers push records from any thread; a writer
// thread swaps the filled buffer out and writes it to the dump file.
// Order of use: construct, open, push (concurrently), close, destroy.

#include "DumpFile.h"
#include "ofThread.h"
#include "ofUtils.h"

#include <atomic>
#include <cstdint>
#include <string>

class ThreadedStream : public ofThread {
public:
    ThreadedStream();
    // Stops a writer that still runs; records still buffered are lost.
    ~ThreadedStream() override;

    // Names and creates the dump file in the data folder and starts the writer. Main thread, once.
    virtual void open();
    // Writes everything pushed so far, closes the file, stops the writer. Main thread, once.
    virtual void close();
    // Copies one record into the fill buffer. Any thread.
    virtual void push(const std::string& record);

    // True once the dump file could not be created or a write to it failed. Main thread, after close.
    bool failed() const { return failureReported; }

    // "out_" + local date and time + ".oscdump", fields zero-padded to two digits.
    static std::string makeFileName(const ofLocalTime& time);

    // What the closed file holds; read after close. Records accepted, bytes stored, errno of the first failure.
    std::uint64_t recordCount() const { return records; }
    std::uint64_t byteCount() const { return file.bytesWritten(); }
    int writeError() const { return file.lastError(); }

    // Dump file name without folder; set by open, never changed afterwards.
    std::string filename;

protected:
    void threadedFunction() override;

private:
    void writeBuffer(std::string& buffer);
    void reportFailure(const char* what);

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
};
