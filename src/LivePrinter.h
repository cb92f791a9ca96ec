#pragma once
// --print: a live listing, one line per recorded message (LiveLine), on standard output.
// The receive threads copy each datagram the stream kept into a bounded queue, two buffers
// whose storage comes from the memory budget; a printer thread swaps the filled one out,
// renders its lines and writes them without waiting (ofWriteLines). Recording never waits
// for printing: a datagram the queue has no room for, and lines that standard output does
// not take in time, are skipped and counted.
// Order of use: construct, start, push (concurrently), stop, destroy.

#include "LiveLine.h"
#include "MemoryBudget.h"
#include "ofThreadHandle.h"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class LivePrinter {
public:
    using Head = LiveLine::Head;

    // Writes to fd; storage comes from budget. On standard output, the recorder's other lines
    // keep off it from here on (holdsStandardOutput).
    explicit LivePrinter(ofxOsc::MemoryBudget& budget = ofxOsc::MemoryBudget::process(), int fd = STDOUT_FILENO);
    // Stops a printer that still runs.
    ~LivePrinter();
    LivePrinter(const LivePrinter&) = delete;
    LivePrinter& operator=(const LivePrinter&) = delete;

    // Starts the printer thread; false, with the reason in error, when it cannot. Main thread, once.
    bool start(std::string& error);
    // --print: a started printer on standard output, or null after a line on standard error
    // saying why its thread cannot start. Before any recorder or stream is made.
    static std::unique_ptr<LivePrinter> startOnStandardOutput();
    // Copies one datagram of which head.messages messages were recorded, or skips it when the
    // queue has no room. Never waits for the printer. Any thread.
    void push(const Head& head, const char* data, std::size_t size);
    // Prints what was pushed, waiting for the output at most a moment, and ends the thread;
    // what is left is skipped. Main thread, after the last push.
    void stop();

    // Lines skipped so far: no room in the queue, or standard output too slow or gone.
    std::uint64_t skippedLines() const { return skipped.load(std::memory_order_relaxed); }
    // stop(), then the skippedReport line on standard error when lines were skipped.
    void finish();

    // errno of the write that failed, after which nothing more is written; 0 if none.
    int outputError() const { return writeError.load(std::memory_order_relaxed); }
    // "--print: N lines skipped (standard output too slow)", or with the error of the output;
    // empty when none was skipped.
    std::string skippedReport() const;

    // Whether a printer writes to standard output: the NUL lines and "buffers swapped" lines are left out then.
    static bool holdsStandardOutput() { return standardOutputTaken.load(std::memory_order_relaxed); }

private:
    void run();
    // Under the lock: room for needed more bytes in the fill buffer; false leaves it as it was.
    bool makeRoom(std::size_t needed);
    // Under the lock: the share matches both buffers' storage.
    void settleQueue();
    // Renders the drained datagrams into the output, or skips them when the output is full.
    void render();
    // Writes what the output holds while fd takes it, waiting for it at most waitMillis once.
    void flush(int waitMillis);
    void skipOutput();

    const int fd;
    ofThreadHandle thread;
    std::mutex mutex;
    std::condition_variable wake;
    // Guarded by mutex: the buffer the receive threads fill, the storage of the one being
    // drained, whether the printer sleeps waiting for datagrams, whether stop was asked.
    std::vector<unsigned char> fill;
    std::size_t drainStorage = 0;
    bool waiting = false;
    bool stopping = false;
    ofxOsc::BudgetShare queueShare;

    // Printer thread: the drained datagrams, the lines not written yet, the decoder's scratch.
    std::vector<unsigned char> drain;
    std::string output;
    std::size_t outputWritten = 0;  // of output
    bool lineStart = true;          // the next byte written starts a line
    LiveLine lines;
    ofxOsc::BudgetShare printerShare;

    std::atomic<std::uint64_t> skipped{0};
    std::atomic<int> writeError{0};
    static std::atomic<bool> standardOutputTaken;
};
