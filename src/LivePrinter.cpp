/*
 * Carries datagrams from the receive threads to a descriptor through two buffers that change
 * places. push copies into fill under the mutex; the printer thread swaps fill with its empty
 * drain, renders that into output and writes what the descriptor takes. Rendering and writing
 * happen outside the lock, so a slow output costs lines and does not hold up push. Whatever is
 * dropped on the way is counted in skipped.
 */
#include "LivePrinter.h"

#include "ofLog.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <string_view>

std::atomic<bool> LivePrinter::standardOutputTaken{false};

namespace {
// Each queue buffer grows by at least queueStep up to queueLimit; one that a burst left larger than
// keptQueue is given back once it drains little.
constexpr std::size_t queueStep = 64 * 1024;
// Applies to each buffer, so the two together may reach 2 MiB.
constexpr std::size_t queueLimit = 1 << 20;
constexpr std::size_t keptQueue = 64 * 1024;
// Rendered lines waiting for standard output; past this, datagrams are skipped without rendering.
constexpr std::size_t outputLimit = 64 * 1024;
constexpr auto idleWait = std::chrono::milliseconds(100);
constexpr int retryMillis = 10;
// How long stop waits for standard output to take what is left.
constexpr auto stopGrace = std::chrono::milliseconds(200);

// What precedes each datagram's bytes in the queue.
struct Entry {
    // Entries go through the queue as raw bytes, so the head must stay trivially copyable.
    LiveLine::Head head;
    std::uint32_t size;
};
}  // namespace

LivePrinter::LivePrinter(ofxOsc::MemoryBudget& budget, int fd) : fd(fd), queueShare(budget), printerShare(budget)
{
    if (fd == STDOUT_FILENO)
        standardOutputTaken.store(true, std::memory_order_relaxed);
}

LivePrinter::~LivePrinter()
{
    stop();
    if (fd == STDOUT_FILENO)
        standardOutputTaken.store(false, std::memory_order_relaxed);
}

bool LivePrinter::start(std::string& error)
{
    return thread.start([this] { run(); }, error);
}

std::unique_ptr<LivePrinter> LivePrinter::startOnStandardOutput()
{
    auto printer = std::make_unique<LivePrinter>();
    std::string reason;
    if (printer->start(reason))
        return printer;
    ofStderrLine("zentrel: --print: unable to start printer thread: " + reason);
    return nullptr;
}

void LivePrinter::finish()
{
    stop();
    if (const std::string report = skippedReport(); !report.empty())
        ofStderrLine("zentrel: " + report);
}

void LivePrinter::push(const Head& head, const char* data, std::size_t size)
{
    const Entry entry{head, static_cast<std::uint32_t>(size)};
    const std::size_t needed = sizeof entry + size;
    std::lock_guard<std::mutex> guard(mutex);
    // After stopping is set nothing more enters the queue, which lets the printer's last swap take
    // everything. The loss is counted in messages because each would have been one line.
    if (stopping || (fill.size() + needed > fill.capacity() && !makeRoom(needed))) {
        skipped.fetch_add(head.messages, std::memory_order_relaxed);
        return;
    }
    // Within the capacity: nothing is allocated under the lock.
    const auto* bytes = reinterpret_cast<const unsigned char*>(&entry);
    fill.insert(fill.end(), bytes, bytes + sizeof entry);
    fill.insert(
        fill.end(), reinterpret_cast<const unsigned char*>(data), reinterpret_cast<const unsigned char*>(data) + size);
    // Clearing the flag here spares later pushes a second notify before the printer has woken.
    if (waiting) {
        waiting = false;
        wake.notify_one();
    }
}

bool LivePrinter::makeRoom(std::size_t needed)
{
    if (fill.size() + needed > queueLimit)
        return false;
    // A full 64 KiB buffer that needs 100 bytes more grows to 128 KiB. The cap cannot cut below
    // what is needed, as the test above has already refused that case.
    const std::size_t grown = std::min(std::max({fill.size() + needed, 2 * fill.capacity(), queueStep}), queueLimit);
    // Printing grows only while a quarter of the limit stays free: recording is never short of room for it.
    const ofxOsc::MemoryBudget& budget = queueShare.source();
    const std::uint64_t limit = budget.limit();
    // With a limit of 64 MiB, growth is refused once use plus the new size would pass 48 MiB. The
    // full new size counts, since reserve holds the old and the new storage together while it
    // copies.
    if (budget.used() + grown > limit - limit / 4 || !queueShare.grow(grown))
        return false;
    try {
        fill.reserve(grown);
    } catch (const std::bad_alloc&) {
        // A failed reserve leaves fill as it was, so the share goes back to the storage really
        // held.
        settleQueue();
        return false;
    }
    settleQueue();
    return true;
}

void LivePrinter::settleQueue()
{
    // drain belongs to the printer thread and may change outside the lock, so its size is taken
    // from drainStorage.
    queueShare.settle(fill.capacity() + drainStorage);
}

std::string LivePrinter::skippedReport() const
{
    const std::uint64_t n = skippedLines();
    if (n == 0)
        return "";
    const int err = outputError();
    return "--print: " + std::to_string(n) + (n == 1 ? " line" : " lines") + " skipped (standard output"
        + (err != 0 ? std::string(": ") + std::strerror(err) : std::string(" too slow")) + ")";
}

void LivePrinter::stop()
{
    {
        std::lock_guard<std::mutex> guard(mutex);
        // Set under the mutex, so the printer cannot miss it between its test and its sleep.
        stopping = true;
        wake.notify_one();
    }
    // A second call, as from the destructor after finish, finds nothing to join.
    if (thread.joinable())
        thread.join();
}

void LivePrinter::run()
{
    for (;;) {
        bool ending = false;
        {
            std::unique_lock<std::mutex> lock(mutex);
            // With unwritten output the printer does not sleep here but goes on to flush, which
            // waits on the descriptor instead.
            if (fill.empty() && !stopping && outputWritten == output.size()) {
                waiting = true;
                wake.wait_for(lock, idleWait);
                waiting = false;
            }
            fill.swap(drain);
            drainStorage = drain.capacity();
            settleQueue();
            // Read under the same lock as the swap: when it is true, no later push can have added
            // anything.
            ending = stopping;
        }
        const std::size_t drained = drain.size();
        render();
        drain.clear();
        // A 1 MiB buffer is freed when less than 256 KiB of it was used; a busier one is kept for
        // the next swap.
        if (drain.capacity() > keptQueue && drained < drain.capacity() / 4) {
            std::vector<unsigned char>().swap(drain);
            std::lock_guard<std::mutex> guard(mutex);
            drainStorage = 0;
            settleQueue();
        }
        if (ending)
            break;
        flush(retryMillis);
    }
    const auto deadline = std::chrono::steady_clock::now() + stopGrace;
    // The milliseconds are rounded down, so one is added: with 0.4 ms left, flush would otherwise
    // get 0 and this loop would spin.
    for (auto now = std::chrono::steady_clock::now(); outputWritten < output.size() && now < deadline;
         now = std::chrono::steady_clock::now())
        flush(static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count()) + 1);
    skipOutput();
    printerShare.settle(0);
}

void LivePrinter::render()
{
    std::size_t at = 0;
    while (at + sizeof(Entry) <= drain.size()) {
        Entry entry;
        // Payloads have any length, so an entry may start unaligned and is copied out instead of
        // being read in place.
        std::memcpy(&entry, drain.data() + at, sizeof entry);
        const unsigned char* payload = drain.data() + at + sizeof entry;
        at += sizeof entry + entry.size;
        // Tested before each datagram, so the last one accepted may carry the output past the
        // limit.
        if (writeError.load(std::memory_order_relaxed) != 0 || output.size() - outputWritten >= outputLimit) {
            skipped.fetch_add(entry.head.messages, std::memory_order_relaxed);
            continue;
        }
        const std::size_t before = output.size();
        try {
            lines.append(output, entry.head, payload, entry.size);
        } catch (const std::bad_alloc&) {
            // Cuts off the lines already appended, so the datagram is skipped whole and its count
            // is right.
            output.resize(before);
            skipped.fetch_add(entry.head.messages, std::memory_order_relaxed);
        }
    }
    printerShare.settle(output.capacity() + lines.storageBytes());
}

void LivePrinter::flush(int waitMillis)
{
    while (outputWritten < output.size()) {
        const long n = ofWriteLines(fd, std::string_view(output).substr(outputWritten), lineStart);
        if (n < 0) {
            // Zero means no error to the readers of writeError, so a failure without errno is
            // stored as EIO.
            writeError.store(errno != 0 ? errno : EIO, std::memory_order_relaxed);
            skipOutput();
            return;
        }
        if (n == 0) {
            if (waitMillis <= 0)
                break;
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, waitMillis);
            // Only one wait per call: if the descriptor still takes nothing, the next pass leaves
            // the loop.
            waitMillis = 0;
            continue;
        }
        outputWritten += static_cast<std::size_t>(n);
        // A write may end inside a line, and the next call has to know that.
        lineStart = output[outputWritten - 1] == '\n';
    }
    if (outputWritten == output.size()) {
        output.clear();
        outputWritten = 0;
        if (output.capacity() > 2 * outputLimit)
            std::string().swap(output);
    } else if (outputWritten >= outputLimit) {
        // Moving the rest forward only after 64 KiB were written avoids a copy after every short
        // write.
        output.erase(0, outputWritten);
        outputWritten = 0;
    }
}

void LivePrinter::skipOutput()
{
    // Line feeds are counted, so a line cut in the middle by a partial write counts as skipped.
    const auto left = std::count(output.begin() + static_cast<std::ptrdiff_t>(outputWritten), output.end(), '\n');
    skipped.fetch_add(static_cast<std::uint64_t>(left), std::memory_order_relaxed);
    std::string().swap(output);
    outputWritten = 0;
}
