#pragma once
// The takes of a run with a control port, on the kernel's receive-time clock (wall clock, nanoseconds):
// each /START and /STOP as the control receiver reads it, before the frame handles it. A datagram
// belongs to a take when it arrived at or after its /START (less the pre-roll, but never before the
// previous take's /STOP) and before its /STOP. The frame still opens and closes the files; it tells
// which take the open stream is (attach) so that the recorders push a take's datagrams only into it.
// Thread-safe: the control thread publishes, the recorders read snapshots, the main thread attaches.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <vector>

class ofxOscReceiver;

class TakeLine {
public:
    static constexpr std::int64_t never = std::numeric_limits<std::int64_t>::max();
    // How long a datagram waits at most before its take is decided when the control receiver cannot
    // tell what it has read (commandsKnownThrough); it normally tells within a millisecond.
    static constexpr std::int64_t defaultDelay = 250'000'000;
    // The longest pre-roll, in milliseconds.
    static constexpr std::int64_t maxPrerollMillis = 10'000;

    struct Take {
        std::uint64_t id = 0;
        std::int64_t start = 0;
        std::int64_t end = never;  // never: still open
        std::int64_t from = 0;     // the first arrival it holds: start less the pre-roll, not before the previous end
    };
    // A recorder's copy of the line, refreshed when it changed.
    struct Snapshot {
        std::vector<Take> takes;
        std::int64_t lastCommand = std::numeric_limits<std::int64_t>::min();  // every command up to it is in takes
        std::uint64_t version = 0;
    };
    // What a datagram's arrival makes of it, given a snapshot and the time now.
    struct Verdict {
        enum Kind { wait, member, outside } kind = wait;
        std::uint64_t take = 0;  // member: of which take
    };

    explicit TakeLine(std::int64_t prerollNanos = 0, std::int64_t delayNanos = defaultDelay);

    std::int64_t preroll() const { return prerollNanos; }
    std::int64_t delay() const { return delayNanos; }

    // A /START or /STOP read with its arrival: returns the take it opens or closes, 0 when it changes
    // nothing (a /START while a take is open, a /STOP while none is).
    std::uint64_t start(std::int64_t arrival);
    std::uint64_t stop(std::int64_t arrival);
    // Whether a take is open, as the commands read so far say.
    bool open() const;
    // The end of take id; never while it is open or unknown.
    std::int64_t endOf(std::uint64_t id) const;

    // Main thread: the take a stream about to open records. tag: what the /START that opens it returned;
    // 0 (a start not from a command, or one the line ignored): the open take not yet attached, else a new
    // take from now.
    std::uint64_t claim(std::uint64_t tag, std::int64_t now);
    // Main thread, at a stop not from a command: ends the attached take now when it is still open; returns its id.
    std::uint64_t endAttached(std::int64_t now);
    // Main thread: the take of the open stream, once it takes records; 0 when none is attached.
    void attach(std::uint64_t id);
    void detach() { attachedId.store(0, std::memory_order_release); }
    std::uint64_t attached() const { return attachedId.load(std::memory_order_acquire); }
    // The last take ever attached.
    std::uint64_t lastAttached() const { return lastAttachedId.load(std::memory_order_acquire); }

    // The receiver the commands come from, once it listens; noCommands: none can come (no receiver listens).
    void watch(const ofxOscReceiver* control) { commands.store(control); }
    void noCommands() { silent.store(true); }
    // A time (wall clock, ns) before which every command that arrived is on the line: the control
    // receiver's progress, now when no command can come; the lowest value when unknown.
    std::int64_t commandsKnownThrough() const;
    // Whether commands wait unread on the control socket (its receiver is behind, not done).
    bool commandsQueued() const;

    // Copies the line into copy when it changed since copy was taken.
    void refresh(Snapshot& copy) const;

    // Decides a datagram that arrived at arrival: a member of a take, outside every take (and out of
    // reach of a later take's pre-roll), or wait: a command before it may not have been read yet.
    // known: every command that arrived before it is in line.
    static Verdict classify(const Snapshot& line, std::int64_t arrival, std::int64_t known, std::int64_t preroll);

    // The wall clock in nanoseconds, as the kernel stamps datagrams.
    static std::int64_t wallClock();

private:
    std::uint64_t openTake(std::int64_t arrival);
    void prune(std::int64_t now);

    const std::int64_t prerollNanos;
    const std::int64_t delayNanos;
    mutable std::mutex mutex;
    std::vector<Take> takes;  // in start order
    std::int64_t lastCommand = std::numeric_limits<std::int64_t>::min();
    std::atomic<bool> isOpen{false};  // written under the lock
    std::uint64_t lastId = 0;
    std::atomic<std::uint64_t> version{1};
    std::atomic<std::uint64_t> attachedId{0};
    std::atomic<std::uint64_t> lastAttachedId{0};
    std::atomic<const ofxOscReceiver*> commands{nullptr};
    std::atomic<bool> silent{false};
};
