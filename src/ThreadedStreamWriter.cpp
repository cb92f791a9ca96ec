// ThreadedStream's writer thread: it swaps the filled buffers out, writes them and the raw capture's
// datagrams in time order, and looks once a second whether the open files were deleted.
#include "ThreadedStream.h"

#include "LivePrinter.h"
#include "ofLog.h"

#include <cstring>

namespace {
// How often the writer looks whether the open files were deleted.
constexpr std::chrono::seconds linkCheckInterval{1};
}  // namespace

void ThreadedStream::threadedFunction()
{
    // What the writer has to do grows with what the receive threads take: it must not wait behind them.
    raiseCurrentThreadPriority();
    while (isThreadRunning()) {
        bool swapped = false;
        // Before the swap: every datagram pushed after it was received after this.
        const zentrel::dump::RawTime now = rawCapture ? zentrel::dump::RawTimeOrder::clock() : zentrel::dump::RawTime{};
        {
            std::lock_guard<AdaptiveMutex> guard(lock);
            trimStorage();
            if (drainBuffer->empty() && !fillBuffer->empty()) {
                std::swap(fillBuffer, drainBuffer);
                swapped = true;
            }
            if (rawDrain.empty() && !rawFill.empty())
                rawFill.swap(rawDrain);
            drainStorage = drainBuffer->capacity();
            rawDrainStorage = rawDrain.storageBytes();
        }
        // Outside the lock: producers never wait for standard output.
        if (swapped && !LivePrinter::holdsStandardOutput())
            ofStdoutLine("ThreadedStream: buffers swapped");
        checkLinksEverySecond();
        if (drainBuffer->empty() && rawDrain.empty()) {
            drainWritten = 0;  // idle: what the last burst left goes back once its trim windows have passed
            if (rawOrder.heldCount() != 0 && !writeRawHeld(&now))
                reportRawFailure("unable to write raw capture file");
            // Right after a write, or while the time order holds datagrams, it looks again 1 ms later,
            // as records come in runs; then it sleeps until a push, or the next look at the files.
            if (wroteLastRound || rawOrder.heldCount() != 0)
                sleep(1);
            else
                waitForPush(linkCheckInterval);
            wroteLastRound = false;
            continue;
        }
        wroteLastRound = true;
        drainWritten = drainBuffer->size();
        if (!drainBuffer->empty())
            writeBuffer(*drainBuffer);
        if (!rawDrain.empty() || rawOrder.heldCount() != 0) {
            takeRawBatch(rawDrain);
            if (!writeRawHeld(&now))
                reportRawFailure("unable to write raw capture file");
        }
    }
}

void ThreadedStream::waitForPush(std::chrono::steady_clock::duration timeout)
{
    const auto until = std::chrono::steady_clock::now() + timeout;
    std::unique_lock<AdaptiveMutex> guard(lock);
    while (fillBuffer->empty() && rawFill.empty() && isThreadRunning()) {
        writerWaiting = true;
        if (pushed.wait_until(guard, until) == std::cv_status::timeout)
            break;
    }
    writerWaiting = false;
}

void ThreadedStream::takeRawBatch(zentrel::dump::RawBatch& batch)
{
    if (rawFile.isOpen() && rawFile.good())
        rawOrder.add(batch, rawWrite);
    batch.clear();
}

bool ThreadedStream::writeRawHeld(const zentrel::dump::RawTime* now)
{
    if (now)
        rawOrder.release(*now, rawWrite);
    else
        rawOrder.flush(rawWrite);
    const bool written = !rawFile.isOpen() || rawFile.flush();
    rawOrderStorage.settle(rawOrder.storageBytes());
    return written && rawFile.good();
}

void ThreadedStream::checkLinksEverySecond()
{
    const auto now = std::chrono::steady_clock::now();
    if (now - lastLinkCheck < linkCheckInterval)
        return;
    lastLinkCheck = now;
    checkLinks();
}

void ThreadedStream::checkLinks()
{
    auto report = [this](std::atomic<bool>& reported, const std::string& name) {
        if (!reported.exchange(true))
            ofStderrLine("zentrel: " + shownPath(dataFolder, name) + " was deleted while recording");
    };
    if (!dumpDeleted && file.unlinked())
        report(dumpDeleted, filename);
    if (rawCapture && !rawDeleted && rawFile.unlinked())
        report(rawDeleted, rawFilename);
}

void ThreadedStream::writeBuffer(RecordBuffer& buffer)
{
    file.write(buffer);
    file.flush();
    buffer.clear();
    if (!file.good())
        reportFailure("unable to write dump file");
}

void ThreadedStream::reportFailure(const char* what)
{
    if (failureReported.exchange(true))
        return;
    ofStderrLine(std::string("ThreadedStream: ") + what + " " + ofEscapeControlChars(pathOf(filename)) + ": "
        + std::strerror(file.lastError()));
}

void ThreadedStream::reportRawFailure(const char* what)
{
    if (rawFailureReported.exchange(true))
        return;
    const int err = rawWriteError();
    ofStderrLine(std::string("ThreadedStream: ") + what + " " + ofEscapeControlChars(pathOf(rawFilename)) + ": "
        + (err != 0 ? std::strerror(err) : rawFile.getLastError().c_str()));
}
