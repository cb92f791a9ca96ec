#pragma once
// A recording over several files, each its own stream: once the current stream has taken
// a size, or has been open a time, a thread opens the next stream, points every recorder
// at it and then closes the previous one. The recorders hold a reference of their own to
// a stream, counted apart from every other, so the moment the last push into the previous
// stream has returned is known: each datagram goes into exactly one file, and no receive
// thread waits for the switch.
// Order of use: construct, prepare and open the first stream, begin, finish, destroy.

#include "ThreadedStream.h"
#include "ofThread.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

struct RotationLimits {
    std::uint64_t bytes = 0;              // a file that reaches this is followed by the next; 0: no limit
    std::chrono::milliseconds period{0};  // a stream open this long is followed by the next; 0: no limit
    bool any() const { return bytes != 0 || period.count() != 0; }
};

class StreamRotation : public ofThread {
public:
    // What the rotation asks of the application; called on the rotation thread. The rotation
    // itself says "recording to" for each next stream and the closed line for each one it closes.
    struct Parties {
        // A new stream into folder, the current stream's, not yet opened.
        std::function<std::shared_ptr<ThreadedStream>(const std::string& folder)> make;
        // Points every recorder at this reference.
        std::function<void(const std::shared_ptr<ThreadedStream>&)> attach;
        // Optional: after the closed line of a stream the rotation closed (or of a next one whose
        // writer could not start).
        std::function<void(const ThreadedStream&)> closed;
    };

    StreamRotation(RotationLimits limits, Parties parties);
    // Finishes a rotation that still runs; the current stream stays open.
    ~StreamRotation() override;

    // The recorders' reference to stream: keeps it alive, counted apart from the owner's.
    static std::shared_ptr<ThreadedStream> recorderReference(const std::shared_ptr<ThreadedStream>& stream);

    // Gives a stream its rotation size; before its first push.
    void prepare(ThreadedStream& stream);
    // Takes the open first stream and the reference the recorders hold, and starts the thread;
    // false, after a line, when no thread can be had: the recording then stays in one file.
    bool begin(std::shared_ptr<ThreadedStream> first, std::shared_ptr<ThreadedStream> recorderStream);
    // Ends the thread once a switch under way is done; returns the current stream, still open.
    std::shared_ptr<ThreadedStream> finish();

    // The stream the recorders push into; any thread.
    std::shared_ptr<ThreadedStream> current() const;
    // True once a file the rotation closed failed (ThreadedStream::failed) or a next stream could not start.
    bool failed() const { return anyFailed.load(); }

protected:
    void threadedFunction() override;

private:
    struct Wake {
        std::mutex mutex;
        std::condition_variable changed;
        std::uint64_t generation = 0;  // of the stream whose size counts
        bool full = false;
        bool stop = false;
    };
    // Opens the next stream and switches to it; false when its writer could not start.
    bool rotate();
    // The thread waits until the current stream is due, or stop; under wake's mutex.
    void waitUntilDue(std::unique_lock<std::mutex>& lock);
    void reportClosed(const ThreadedStream& closed) const;

    const RotationLimits limits;
    const Parties parties;
    const std::shared_ptr<Wake> wake = std::make_shared<Wake>();
    std::chrono::steady_clock::time_point openedAt;  // of the current stream; rotation thread after begin
    mutable std::mutex currentMutex;
    std::shared_ptr<ThreadedStream> stream;          // guarded by currentMutex
    std::shared_ptr<ThreadedStream> recorderStream;  // guarded by currentMutex
    std::atomic<bool> anyFailed{false};
};
