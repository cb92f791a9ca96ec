/*
 * Runs threadedFunction on one ofThreadHandle and tracks it with an atomic flag. startThread
 * raises the flag, run() lowers it when the function ends, and stopThread lowers it early as a
 * request the function has to poll for.
 */
#include "ofThread.h"

#include "ofLog.h"

#include <chrono>
#include <exception>
#include <thread>

ofThread::~ofThread()
{
    thread.detach();
}

bool ofThread::startThread()
{
    if (thread.joinable()) {
        if (isThreadRunning())
            return true;
        // The flag is down but the old thread still occupies the handle, and start() refuses until
        // it is joined.
        thread.join();
    }
    // Raised before the thread exists, or threadedFunction could see false and quit at once.
    threadRunning = true;
    if (!thread.start([this] { run(); }, startError)) {
        threadRunning = false;
        return false;
    }
    return true;
}

bool ofThread::isThreadRunning() const
{
    return threadRunning;
}

void ofThread::stopThread()
{
    threadRunning = false;
}

void ofThread::waitForThread(bool callStopThread)
{
    if (callStopThread)
        stopThread();
    if (thread.joinable() && !isCurrentThread())
        thread.join();
}

bool ofThread::isCurrentThread() const
{
    return thread.isCurrent();
}

void ofThread::lock()
{
    mutex.lock();
}

void ofThread::unlock()
{
    mutex.unlock();
}

void ofThread::sleep(long milliseconds)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

void ofThread::run()
{
    // An exception escaping the thread's function would terminate the process.
    try {
        threadedFunction();
    } catch (const std::exception& e) {
        ofLogFatalError("ofThreadErrorLogger::exception") << e.what();
    } catch (...) {
        ofLogFatalError("ofThreadErrorLogger::exception") << "Unknown exception.";
    }
    threadRunning = false;
}
