#pragma once
// One joinable thread with a stack of a chosen size. Starting it reports a failure
// (no memory for the stack, the thread limit) as false and a reason instead of throwing.

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <string>

class ofThreadHandle {
public:
    // Enough for the deepest path of our threads (a datagram's dispatch down to the
    // record, a log line) many times over; a glibc default stack reserves 8 MiB.
    static constexpr std::size_t defaultStackSize = 256 * 1024;

    ofThreadHandle() = default;
    ofThreadHandle(const ofThreadHandle&) = delete;
    ofThreadHandle& operator=(const ofThreadHandle&) = delete;
    // Detaches a thread nobody joined.
    ~ofThreadHandle();

    // Runs body on a new thread. False when it cannot start: then error says why
    // ("Resource temporarily unavailable") and nothing runs. Not while joinable().
    bool start(std::function<void()> body, std::string& error, std::size_t stackSize = defaultStackSize);
    bool joinable() const { return started; }
    // Waits for the thread to end; not from the thread itself.
    void join();
    void detach();
    // Whether the caller is this thread.
    bool isCurrent() const;

private:
    pthread_t handle{};
    bool started = false;
};

// Gives the calling thread a larger share of the CPUs than the threads that receive datagrams: nice
// 10 below its own, where the system lets it (CAP_SYS_NICE or RLIMIT_NICE). For threads whose work
// grows with what the receive threads take (the writers) or that must answer while they are all busy
// (control commands): under a flood of a thousand busy receive threads an unraised one gets a
// thousandth of a CPU. False, changing nothing, where it is not permitted.
bool raiseCurrentThreadPriority();
