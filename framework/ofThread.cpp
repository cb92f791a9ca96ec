#include "ofThread.h"

#include "ofLog.h"

#include <chrono>
#include <exception>

ofThread::~ofThread()
{
    if (thread.joinable())
        thread.detach();
}

void ofThread::startThread()
{
    if (thread.joinable()) {
        if (isThreadRunning())
            return;
        thread.join();
    }
    threadRunning = true;
    thread = std::thread(&ofThread::run, this);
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
    return thread.get_id() == std::this_thread::get_id();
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
    try {
        threadedFunction();
    } catch (const std::exception& e) {
        ofLogFatalError("ofThreadErrorLogger::exception") << e.what();
    } catch (...) {
        ofLogFatalError("ofThreadErrorLogger::exception") << "Unknown exception.";
    }
    threadRunning = false;
}
