#include "StreamRotation.h"

#include "StreamLines.h"
#include "ofLog.h"

#include <atomic>
#include <new>
#include <thread>
#include <utility>

namespace {
// A next stream whose writer could not start is tried again after this.
constexpr std::chrono::seconds retryInterval{1};
// How often the switch looks whether the last push into the previous stream has returned.
constexpr std::chrono::microseconds pushPoll{100};
}  // namespace

StreamRotation::StreamRotation(RotationLimits limits, Parties parties) : limits(limits), parties(std::move(parties)) { }

StreamRotation::~StreamRotation()
{
    finish();
}

std::shared_ptr<ThreadedStream> StreamRotation::recorderReference(const std::shared_ptr<ThreadedStream>& stream)
{
    if (!stream)
        return nullptr;
    // A control block of its own whose deleter holds the owner: the count is that of the recorders
    // and of the pushes under way.
    return std::shared_ptr<ThreadedStream>(stream.get(), [owner = stream](ThreadedStream*) mutable { owner.reset(); });
}

void StreamRotation::prepare(ThreadedStream& next)
{
    std::uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> guard(wake->mutex);
        generation = ++wake->generation;
        wake->full = false;
    }
    if (limits.bytes == 0)
        return;
    // A stream that reaches its size after the next one took over counts no more.
    next.rotateAt(limits.bytes, [wake = wake, generation] {
        {
            std::lock_guard<std::mutex> guard(wake->mutex);
            if (wake->generation != generation)
                return;
            wake->full = true;
        }
        wake->changed.notify_one();
    });
}

bool StreamRotation::begin(std::shared_ptr<ThreadedStream> first, std::shared_ptr<ThreadedStream> recorders)
{
    {
        std::lock_guard<std::mutex> guard(currentMutex);
        stream = std::move(first);
        recorderStream = std::move(recorders);
    }
    openedAt = std::chrono::steady_clock::now();
    if (startThread())
        return true;
    ofStderrLine("zentrel: unable to start the rotation thread: " + threadStartError() + "; recording into one file");
    anyFailed = true;
    return false;
}

std::shared_ptr<ThreadedStream> StreamRotation::finish()
{
    {
        std::lock_guard<std::mutex> guard(wake->mutex);
        wake->stop = true;
    }
    wake->changed.notify_all();
    waitForThread(true);
    return current();
}

std::shared_ptr<ThreadedStream> StreamRotation::current() const
{
    std::lock_guard<std::mutex> guard(currentMutex);
    return stream;
}

void StreamRotation::waitUntilDue(std::unique_lock<std::mutex>& lock)
{
    const auto due = [this] { return wake->stop || wake->full; };
    if (limits.period.count() == 0)
        wake->changed.wait(lock, due);
    else
        wake->changed.wait_until(lock, openedAt + limits.period, due);
}

void StreamRotation::threadedFunction()
{
    std::unique_lock<std::mutex> lock(wake->mutex);
    while (!wake->stop) {
        waitUntilDue(lock);
        if (wake->stop)
            break;
        if (!wake->full && (limits.period.count() == 0 || std::chrono::steady_clock::now() < openedAt + limits.period))
            continue;
        lock.unlock();
        const bool switched = rotate();
        lock.lock();
        if (!switched)
            wake->changed.wait_for(lock, retryInterval, [this] { return wake->stop; });
    }
}

bool StreamRotation::rotate()
{
    std::shared_ptr<ThreadedStream> next;
    std::shared_ptr<ThreadedStream> nextRecorders;
    try {
        next = parties.make(current()->folder());
        nextRecorders = recorderReference(next);
    } catch (const std::bad_alloc&) {
        anyFailed = true;
        ofStderrLine("zentrel: not enough memory for the next file; recording on in the current one");
        return false;
    }
    next->open();
    if (!next->isThreadRunning()) {
        // Its open said why; the current stream records on, and the next attempt comes later.
        anyFailed = true;
        next->close();
        reportClosed(*next);
        return false;
    }
    prepare(*next);
    openedAt = std::chrono::steady_clock::now();
    parties.attach(nextRecorders);
    std::shared_ptr<ThreadedStream> previous;
    std::weak_ptr<ThreadedStream> previousPushes;
    {
        std::lock_guard<std::mutex> guard(currentMutex);
        previous = std::exchange(stream, next);
        previousPushes = std::exchange(recorderStream, std::move(nextRecorders));
    }
    // Only once every file of it exists; a failure has said why it does not.
    if (next->created())
        ofStderrLine("zentrel: recording to " + ThreadedStream::shownPath(next->folder(), next->filename));
    // Every recorder loads the next stream for its next push; a push that loaded the previous one
    // holds its reference until it returns, and then the previous stream has all it will get.
    while (!previousPushes.expired())
        std::this_thread::sleep_for(pushPoll);
    std::atomic_thread_fence(std::memory_order_acquire);
    previous->close();
    if (previous->failed())
        anyFailed = true;
    reportClosed(*previous);
    return true;
}

void StreamRotation::reportClosed(const ThreadedStream& closed) const
{
    ofStderrLine("zentrel: " + closedLine(closed));
    if (parties.closed)
        parties.closed(closed);
}
