#include "ThreadedStream.h"

#include "ofLog.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <filesystem>
#include <system_error>

namespace {
constexpr int maxNameAttempts = 10000;
// How often the writer looks whether the open files were deleted.
constexpr std::chrono::seconds linkCheckInterval{1};
// Room each raw batch has from the start, so that a steady stream of datagrams allocates nothing.
constexpr std::size_t rawBatchDatagrams = 1024;
constexpr std::size_t rawBatchBytes = 256 * 1024;

void appendTwoDigits(std::string& out, int value)
{
    if (value >= 0 && value < 10)
        out += '0';
    out += std::to_string(value);
}
}  // namespace

ThreadedStream::ThreadedStream(bool rawCapture) : rawCapture(rawCapture) { }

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

std::string ThreadedStream::shownPath(const std::string& name)
{
    std::string relative = ofToDataPath(name, false);
    if (relative == ".." || relative.rfind("../", 0) == 0)
        return ofEscapeControlChars(ofToDataPath(name, true));
    return ofEscapeControlChars(relative);
}

void ThreadedStream::open()
{
    const std::string base = makeFileName(ofGetLocalTime());
    filename = base;

    std::error_code ignored;
    std::filesystem::create_directories(ofGetDataPathRoot(), ignored);

    // A name that is taken gets a counter before the extension (sorting after the first); nothing is overwritten.
    // With raw capture the dump and the pcap share their stem: a stem taken by either file is passed over.
    const std::string stem = base.substr(0, base.size() - std::strlen(".oscdump"));
    std::string current = stem;
    for (int attempt = 1; attempt <= maxNameAttempts; ++attempt) {
        int err = file.createNew(ofToDataPath(filename, false));
        if (err != EEXIST && rawCapture) {
            rawFilename = current + ".pcap";
            if (!rawFile.create(ofToDataPath(rawFilename, false)) && rawFile.lastErrno() == EEXIST && err == 0) {
                // The dump file was made a moment ago and is empty: give it back with its name.
                file.close();
                std::error_code removeError;
                std::filesystem::remove(ofToDataPath(filename, false), removeError);
                err = EEXIST;
            }
        }
        if (err != EEXIST)
            break;
        current = stem + "_" + std::to_string(attempt);
        filename = current + ".oscdump";
    }
    dumpCreated = file.isOpen() && file.good();
    if (!dumpCreated && file.good())
        file.fail(EEXIST);  // every stem tried was taken by a pcap
    if (rawCapture) {
        if (rawFilename.empty())
            rawFilename = current + ".pcap";
        rawCreated = rawFile.isOpen() && rawFile.good();
        try {
            rawFill.reserve(rawBatchDatagrams, rawBatchBytes);
            rawDrain.reserve(rawBatchDatagrams, rawBatchBytes);
        } catch (const std::bad_alloc&) {
            rawOutOfMemory = true;
            rawBroken = true;
            rawCreated = false;
        }
    }

    if (!startThread()) {
        // Nothing is taken then: pushes stay quiet, close finds nothing to write, failed() tells.
        failureReported = true;
        ofStderrLine("ThreadedStream: unable to start writer thread: " + threadStartError());
        return;
    }
    ready = true;
    // Said once the stream takes records, so that what is sent after the line is counted.
    // A capture not created still counts what it is offered, so that its line says what was lost.
    if (!dumpCreated)
        reportFailure("unable to create dump file");
    if (rawCapture && !rawCreated)
        reportRawFailure("unable to create raw capture file");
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

void ThreadedStream::pushRaw(const zentrel::dump::RawDatagram& datagram, const unsigned char* payload)
{
    if (!rawCapture || !ready || rawBroken.load(std::memory_order_relaxed) || !isThreadRunning())
        return;
    lock();
    if (!closed) {
        try {
            rawFill.append(datagram, payload, datagram.size, datagram.originalSize);
            ++rawRecords;
        } catch (const std::bad_alloc&) {
            // The capture misses a datagram from here on: it is incomplete, as after a failed write.
            rawOutOfMemory = true;
            rawBroken = true;
        }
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
        if (rawDrain.empty() && !rawFill.empty())
            rawFill.swap(rawDrain);
        unlock();
        // Outside the lock: producers never wait for standard output.
        if (swapped)
            ofStdoutLine("ThreadedStream: buffers swapped");
        checkLinksEverySecond();
        if (drainBuffer->empty() && rawDrain.empty()) {
            sleep(1);
            continue;
        }
        if (!drainBuffer->empty())
            writeBuffer(*drainBuffer);
        if (!rawDrain.empty() && !writeRawBatch(rawDrain))
            reportRawFailure("unable to write raw capture file");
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
    bool rawWritten = true;
    if (rawCapture) {
        rawWritten = writeRawBatch(rawDrain);
        rawWritten = writeRawBatch(rawFill) && rawWritten;
    }
    checkLinks();
    file.close();
    drainBuffer->clear();
    fillBuffer->clear();
    if (rawCapture)
        rawWritten = rawFile.close() && rawWritten;
    closed = true;
    unlock();
    if (!file.good())
        reportFailure("unable to write dump file");
    if (!rawWritten || rawOutOfMemory)
        reportRawFailure("unable to write raw capture file");
}

bool ThreadedStream::writeRawBatch(zentrel::dump::RawBatch& batch)
{
    bool written = batch.empty() || (rawFile.write(batch) && rawFile.flush());
    batch.clear();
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
    auto report = [](std::atomic<bool>& reported, const std::string& name) {
        if (!reported.exchange(true))
            ofStderrLine("zentrel: " + shownPath(name) + " was deleted while recording");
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
    ofStderrLine(std::string("ThreadedStream: ") + what + " " + ofEscapeControlChars(ofToDataPath(filename, false))
        + ": " + std::strerror(file.lastError()));
}

void ThreadedStream::reportRawFailure(const char* what)
{
    if (rawFailureReported.exchange(true))
        return;
    const int err = rawWriteError();
    ofStderrLine(std::string("ThreadedStream: ") + what + " " + ofEscapeControlChars(ofToDataPath(rawFilename, false))
        + ": " + (err != 0 ? std::strerror(err) : rawFile.getLastError().c_str()));
}
