#include "ThreadedStream.h"

#include "ofLog.h"

#include <cstring>
#include <filesystem>
#include <system_error>

namespace {
constexpr int maxNameAttempts = 10000;

void appendTwoDigits(std::string& out, int value)
{
    if (value >= 0 && value < 10)
        out += '0';
    out += std::to_string(value);
}
}

ThreadedStream::ThreadedStream() = default;

ThreadedStream::~ThreadedStream()
{
    waitForThread(true);
}

std::string ThreadedStream::makeFileName(const ofLocalTime& time)
{
    std::string name = "out_";
    name += std::to_string(time.year);
    appendTwoDigits(name, time.month);
    appendTwoDigits(name, time.day);
    appendTwoDigits(name, time.hours);
    appendTwoDigits(name, time.minutes);
    appendTwoDigits(name, time.seconds);
    name += ".oscdump";
    return name;
}

void ThreadedStream::open()
{
    const std::string base = makeFileName(ofGetLocalTime());
    filename = base;

    std::error_code ignored;
    std::filesystem::create_directories(ofGetDataPathRoot(), ignored);

    // A name that is taken gets a counter before the extension (sorting after the first); nothing is overwritten.
    const std::string stem = base.substr(0, base.size() - std::strlen(".oscdump"));
    for (int attempt = 1; attempt <= maxNameAttempts; ++attempt) {
        int err = file.createNew(ofToDataPath(filename, false));
        if (err != EEXIST)
            break;
        filename = stem + "_" + std::to_string(attempt) + ".oscdump";
    }
    if (!file.good())
        reportFailure("unable to create dump file");

    startThread();
    ready = true;
}

void ThreadedStream::push(const std::string& record)
{
    if (!ready)
        return;
    if (!isThreadRunning()) {
        // A push racing with close sees the writer stopped too: stay quiet then.
        if (ready)
            ofStderrLine("ThreadedStream is not ready, call open() before starting to push");
        return;
    }
    lock();
    // A push that passed the checks above while close ran comes too late for the file.
    if (!closed) {
        fillBuffer->append(record);
        ++records;
    }
    unlock();
}

void ThreadedStream::threadedFunction()
{
    while (isThreadRunning()) {
        bool swapped = false;
        lock();
        if (drainBuffer->empty() && !fillBuffer->empty()) {
            std::swap(fillBuffer, drainBuffer);
            swapped = true;
        }
        unlock();
        // Outside the lock: producers never wait for standard output.
        if (swapped)
            ofStdoutLine("ThreadedStream: buffers swapped");
        if (drainBuffer->empty())
            sleep(1);
        else
            writeBuffer(*drainBuffer);
    }
}

void ThreadedStream::close()
{
    ready = false;
    waitForThread(true);
    lock();
    if (!drainBuffer->empty())
        writeBuffer(*drainBuffer);
    if (!fillBuffer->empty())
        writeBuffer(*fillBuffer);
    file.close();
    drainBuffer->clear();
    fillBuffer->clear();
    closed = true;
    unlock();
    if (!file.good())
        reportFailure("unable to write dump file");
}

void ThreadedStream::writeBuffer(std::string& buffer)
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
    ofStderrLine(std::string("ThreadedStream: ") + what + " " + ofToDataPath(filename, false) + ": " +
                 std::strerror(file.lastError()));
}
