#pragma once
// Thread base class: derive, override threadedFunction, call startThread.
// The running flag is atomic; threadedFunction loops while isThreadRunning().

#include "ofThreadHandle.h"

#include <atomic>
#include <mutex>
#include <string>

class ofThread {
public:
    ofThread() = default;
    ofThread(const ofThread&) = delete;
    ofThread& operator=(const ofThread&) = delete;
    // Neither stops nor waits: a derived class must end its thread before its members go.
    virtual ~ofThread();

    // Sets the running flag and starts the thread (on an ofThreadHandle-sized stack); true
    // when it runs. When no thread can be had the flag stays clear and threadStartError() says why.
    bool startThread();
    const std::string& threadStartError() const { return startError; }
    bool isThreadRunning() const;
    // Clears the running flag, nothing more.
    void stopThread();
    // Optionally clears the running flag, then joins; returns at once if not started. Not from the thread itself.
    void waitForThread(bool callStopThread = true);
    bool isCurrentThread() const;

    // Blocks until the mutex is held.
    void lock();
    void unlock();
    void sleep(long milliseconds);

protected:
    virtual void threadedFunction() { }

    std::mutex mutex;

private:
    void run();

    std::atomic<bool> threadRunning{false};
    ofThreadHandle thread;
    std::string startError;
};
