#include "ThreadedStream.h"

#include "ofLog.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <filesystem>
#include <system_error>

namespace {
constexpr int maxNameAttempts = 10000;
// Room each raw batch has from the start, so that a steady stream of datagrams allocates nothing.
constexpr std::size_t rawBatchDatagrams = 1024;
constexpr std::size_t rawBatchBytes = 256 * 1024;
// A record buffer grows by at least this much; one that a burst left larger is given back.
constexpr std::size_t bufferStep = 64 * 1024;
constexpr std::size_t keptBuffer = 1 << 20;
constexpr std::size_t writeSlice = 64 * 1024;

void appendTwoDigits(std::string& out, int value)
{
    if (value >= 0 && value < 10)
        out += '0';
    out += std::to_string(value);
}
}  // namespace

ThreadedStream::ThreadedStream(bool rawCapture, ofxOsc::MemoryBudget& budget) : storage(budget), rawCapture(rawCapture)
{
}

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
    if (!file.good())
        reportFailure("unable to create dump file");
    if (rawCapture) {
        if (rawFilename.empty())
            rawFilename = current + ".pcap";
        if (!rawFile.isOpen() || !rawFile.good()) {
            rawBroken = true;
            reportRawFailure("unable to create raw capture file");
        }
        rawFill.reserve(rawBatchDatagrams, rawBatchBytes);
        rawDrain.reserve(rawBatchDatagrams, rawBatchBytes);
        rawDrainStorage = rawDrain.storageBytes();
        settleStorage();
    }

    startThread();
    ready = true;
}

ThreadedStream::Taken ThreadedStream::pushDatagram(const std::string& recordBytes, std::uint64_t recordCount,
    const zentrel::dump::RawDatagram* raw, const unsigned char* payload)
{
    if (!ready)
        return Taken::late;
    if (!isThreadRunning()) {
        // A push racing with close sees the writer stopped too: stay quiet then.
        if (ready)
            ofStderrLine("ThreadedStream is not ready, call open() before starting to push");
        return Taken::late;
    }
    if (!rawCapture || rawBroken.load(std::memory_order_relaxed))
        raw = nullptr;
    if (recordBytes.empty() && !raw)
        return Taken::kept;
    std::lock_guard<std::mutex> guard(mutex);
    // A push that passed the checks above while close ran comes too late for the file.
    if (closed)
        return Taken::late;
    const std::size_t filled = fillBuffer->size();
    const std::size_t rawFilled = rawFill.count();
    try {
        if (!makeRoom(recordBytes.size(), raw)) {
            storage.source().noteLost();
            return Taken::lost;
        }
        fillBuffer->append(recordBytes);
        if (raw)
            rawFill.append(*raw, payload, raw->size, raw->originalSize);
    } catch (const std::bad_alloc&) {
        // Neither part stays: shrinking the content allocates nothing.
        fillBuffer->resize(filled);
        rawFill.truncate(rawFilled);
        settleStorage();
        return Taken::lost;
    }
    records += recordCount;
    if (raw)
        ++rawRecords;
    return Taken::kept;
}

bool ThreadedStream::makeRoom(std::size_t recordBytes, const zentrel::dump::RawDatagram* raw)
{
    // Growth is reserved whole, the old storage being freed only after the copy.
    const std::size_t needed = fillBuffer->size() + recordBytes;
    const std::size_t grownFill
        = needed > fillBuffer->capacity() ? std::max({needed, 2 * fillBuffer->capacity(), bufferStep}) : 0;
    const std::size_t rawGrowth = raw ? rawFill.growthBound(raw->size) : 0;
    if (grownFill == 0 && rawGrowth == 0)
        return true;
    if (!storage.grow(grownFill + rawGrowth))
        return false;
    if (grownFill != 0)
        fillBuffer->reserve(grownFill);
    if (rawGrowth != 0)
        rawFill.growFor(raw->size);
    settleStorage();
    return true;
}

void ThreadedStream::settleStorage()
{
    storage.settle(fillBuffer->capacity() + drainStorage + rawFill.storageBytes() + rawDrainStorage);
}

void ThreadedStream::trimStorage()
{
    // Before the swap, the drain is written and empty: after a burst its storage goes; so does an idle fill buffer's.
    if (drainBuffer->empty() && drainBuffer->capacity() > keptBuffer && drainWritten < drainBuffer->capacity() / 4)
        std::string().swap(*drainBuffer);
    if (fillBuffer->empty() && fillBuffer->capacity() > keptBuffer)
        std::string().swap(*fillBuffer);
    const std::size_t rawKept = rawBatchDatagrams * sizeof(zentrel::dump::RawDatagram) + rawBatchBytes;
    for (zentrel::dump::RawBatch* batch : {&rawFill, &rawDrain}) {
        if (batch->empty() && batch->storageBytes() > 2 * rawKept) {
            zentrel::dump::RawBatch fresh;
            batch->swap(fresh);
        }
    }
    drainStorage = drainBuffer->capacity();
    rawDrainStorage = rawDrain.storageBytes();
    settleStorage();
}

void ThreadedStream::threadedFunction()
{
    while (isThreadRunning()) {
        bool swapped = false;
        {
            std::lock_guard<std::mutex> guard(mutex);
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
        if (swapped)
            ofStdoutLine("ThreadedStream: buffers swapped");
        if (drainBuffer->empty() && rawDrain.empty()) {
            drainWritten = 0;  // idle: the next round gives back what the last burst left
            sleep(1);
            continue;
        }
        drainWritten = drainBuffer->size();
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
    bool rawWritten = true;
    {
        std::lock_guard<std::mutex> guard(mutex);
        if (!drainBuffer->empty())
            writeBuffer(*drainBuffer);
        if (!fillBuffer->empty())
            writeBuffer(*fillBuffer);
        file.close();
        if (rawCapture) {
            rawWritten = writeRawBatch(rawDrain);
            rawWritten = writeRawBatch(rawFill) && rawWritten;
            rawWritten = rawFile.close() && rawWritten;
        }
        closed = true;
        releaseStorage();
    }
    if (!file.good())
        reportFailure("unable to write dump file");
    if (!rawWritten)
        reportRawFailure("unable to write raw capture file");
}

void ThreadedStream::releaseStorage()
{
    std::string().swap(*fillBuffer);
    std::string().swap(*drainBuffer);
    zentrel::dump::RawBatch().swap(rawFill);
    zentrel::dump::RawBatch().swap(rawDrain);
    drainStorage = rawDrainStorage = 0;
    storage.settle(0);
}

bool ThreadedStream::writeRawBatch(zentrel::dump::RawBatch& batch)
{
    bool written = batch.empty() || (rawFile.write(batch) && rawFile.flush());
    batch.clear();
    if (!written)
        rawBroken = true;
    return written && rawFile.good();
}

void ThreadedStream::writeBuffer(std::string& buffer)
{
    // In slices: the file's own staging buffer (line ends stored as CR LF) stays small whatever the batch.
    for (std::size_t at = 0; at < buffer.size() && file.good(); at += writeSlice)
        file.write(buffer.data() + at, std::min(writeSlice, buffer.size() - at));
    file.flush();
    buffer.clear();
    if (!file.good())
        reportFailure("unable to write dump file");
}

void ThreadedStream::reportFailure(const char* what)
{
    if (failureReported.exchange(true))
        return;
    ofStderrLine(std::string("ThreadedStream: ") + what + " " + ofToDataPath(filename, false) + ": "
        + std::strerror(file.lastError()));
}

void ThreadedStream::reportRawFailure(const char* what)
{
    rawBroken = true;
    if (rawFailureReported.exchange(true))
        return;
    const int err = rawWriteError();
    ofStderrLine(std::string("ThreadedStream: ") + what + " " + ofToDataPath(rawFilename, false) + ": "
        + (err != 0 ? std::strerror(err) : rawFile.getLastError().c_str()));
}
