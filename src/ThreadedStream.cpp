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
// A buffer's storage stays while some round of the last window or two needed a quarter of it: under load
// the rounds vary widely, and storage given back is mapped and faulted in afresh, under the lock.
constexpr std::chrono::milliseconds trimWindow{500};
// Bytes a raw capture record holds beside the payload: its pcap record header, IPv4 and UDP headers.
constexpr std::uint64_t rawRecordOverhead = 16 + 20 + 8;

void appendTwoDigits(std::string& out, int value)
{
    if (value >= 0 && value < 10)
        out += '0';
    out += std::to_string(value);
}
}  // namespace

ThreadedStream::ThreadedStream(const std::string& dataFolder, bool rawCapture, ofxOsc::MemoryBudget& budget)
    : dataFolder(ofFolderPath(dataFolder)),
      storage(budget),
      rawCapture(rawCapture),
      rawOrderStorage(budget),
      rawWrite([this](const zentrel::dump::RawDatagram& d, const unsigned char* payload) {
          return rawFile.write(d, payload);
      })
{
    // The window takes at most an eighth of the budget: beyond, it writes at once rather than leave
    // the receive side without room.
    rawOrder.setRoom([this](std::size_t bytes) {
        return bytes <= rawOrderStorage.source().limit() / 8
            && (bytes <= rawOrderStorage.bytes() || rawOrderStorage.grow(bytes - rawOrderStorage.bytes()));
    });
}

ThreadedStream::~ThreadedStream()
{
    stopWriter();
}

void ThreadedStream::stopWriter()
{
    stopThread();
    {
        // A writer that saw the flag still set is waiting by the time the lock is had.
        std::lock_guard<AdaptiveMutex> guard(lock);
    }
    pushed.notify_all();
    waitForThread(false);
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

std::string ThreadedStream::shownPath(const std::string& folder, const std::string& name)
{
    const std::string root = ofFolderPath(folder);
    std::string relative = ofToFolderPath(root, name, false);
    if (relative == ".." || relative.rfind("../", 0) == 0)
        return ofEscapeControlChars(ofToFolderPath(root, name, true));
    return ofEscapeControlChars(relative);
}

void ThreadedStream::rotateAt(std::uint64_t bytes, std::function<void()> full)
{
    rotationBytes = bytes;
    onFull = std::move(full);
}

void ThreadedStream::open()
{
    const std::string base = makeFileName(ofGetLocalTime());
    filename = base;

    std::error_code ignored;
    std::filesystem::create_directories(dataFolder, ignored);

    // A name that is taken gets a counter before the extension (sorting after the first); nothing is overwritten.
    // With raw capture the dump and the pcap share their stem: a stem taken by either file is passed over.
    const std::string stem = base.substr(0, base.size() - std::strlen(".oscdump"));
    std::string current = stem;
    for (int attempt = 1; attempt <= maxNameAttempts; ++attempt) {
        int err = file.createNew(pathOf(filename));
        if (err != EEXIST && rawCapture) {
            rawFilename = current + ".pcap";
            if (!rawFile.create(pathOf(rawFilename)) && rawFile.lastErrno() == EEXIST && err == 0) {
                // The dump file was made a moment ago and is empty: give it back with its name.
                file.close();
                std::error_code removeError;
                std::filesystem::remove(pathOf(filename), removeError);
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
            rawDrainStorage = rawDrain.storageBytes();
            settleStorage();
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

ThreadedStream::Taken ThreadedStream::pushDatagram(const std::string& recordBytes, std::uint64_t recordCount,
    const zentrel::dump::RawDatagram* raw, const unsigned char* payload, const std::uint32_t* recordSizes)
{
    if (!ready)
        return Taken::late;
    if (!isThreadRunning()) {
        // A push racing with close sees the writer stopped too: stay quiet then.
        if (ready)
            ofStderrLine("ThreadedStream is not ready, call open() before starting to push");
        return Taken::late;
    }
    raw = rawTaken(raw);
    if (recordBytes.empty() && !raw)
        return Taken::kept;
    bool full = false;
    bool wake = false;
    Taken taken = Taken::late;
    {
        std::lock_guard<AdaptiveMutex> guard(lock);
        // A push that passed the checks above while close ran comes too late for the file.
        if (!closed)
            taken = take(recordBytes, recordCount, raw, payload, recordSizes, full, wake);
    }
    if (wake)
        pushed.notify_one();
    if (full && onFull)
        onFull();
    return taken;
}

ThreadedStream::Taken ThreadedStream::take(std::string_view recordBytes, std::uint64_t recordCount,
    const zentrel::dump::RawDatagram* raw, const unsigned char* payload, const std::uint32_t* recordSizes, bool& full,
    bool& wake)
{
    const std::size_t filled = fillBuffer->size();
    const std::size_t filledUnits = fillBuffer->units.size();
    const std::size_t rawFilled = rawFill.count();
    // Records whose sizes are not given are kept as one piece: stored, or not, together.
    const std::size_t units = recordBytes.empty() ? 0 : recordSizes ? recordCount : 1;
    try {
        if (!makeRoom(recordBytes.size(), units, raw)) {
            storage.source().noteLost();
            return Taken::lost;
        }
        if (!recordBytes.empty())
            fillBuffer->append(recordBytes, recordCount, recordSizes);
        if (raw)
            rawFill.append(*raw, payload, raw->size, raw->originalSize);
    } catch (const std::bad_alloc&) {
        // Neither part stays: shrinking the content allocates nothing.
        fillBuffer->truncate(filled, filledUnits);
        rawFill.truncate(rawFilled);
        settleStorage();
        return Taken::lost;
    }
    records += recordCount;
    if (raw)
        ++rawRecords;
    if (writerWaiting) {
        wake = true;
        writerWaiting = false;
    }
    if (rotationBytes != 0 && !rotationAsked) {
        // Each record's line feed is stored as CR LF; a raw record adds its pcap, IPv4 and UDP headers.
        dumpBytesTaken += recordBytes.size() + recordCount;
        if (raw)
            rawBytesTaken += rawRecordOverhead + raw->size;
        if (std::max(dumpBytesTaken, rawBytesTaken) >= rotationBytes)
            rotationAsked = full = true;
    }
    return Taken::kept;
}

bool ThreadedStream::makeRoom(std::size_t recordBytes, std::size_t units, const zentrel::dump::RawDatagram* raw)
{
    // Growth is reserved whole, the old storage being freed only after the copy.
    const std::size_t needed = fillBuffer->size() + recordBytes;
    const std::size_t byteCapacity = fillBuffer->bytes.capacity();
    const std::size_t grownFill = needed > byteCapacity ? std::max({needed, 2 * byteCapacity, bufferStep}) : 0;
    const std::size_t neededUnits = fillBuffer->units.size() + units;
    const std::size_t unitCapacity = fillBuffer->units.capacity();
    const std::size_t grownUnits
        = neededUnits > unitCapacity ? std::max({neededUnits, 2 * unitCapacity, bufferStep / 64}) : 0;
    const std::size_t rawGrowth = raw ? rawFill.growthBound(raw->size) : 0;
    if (grownFill == 0 && grownUnits == 0 && rawGrowth == 0)
        return true;
    if (!storage.grow(grownFill + grownUnits * sizeof(RecordBuffer::Unit) + rawGrowth))
        return false;
    if (grownFill != 0)
        fillBuffer->bytes.reserve(grownFill);
    if (grownUnits != 0)
        fillBuffer->units.reserve(grownUnits);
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
    // Before the swap, the drain is written and empty: after a burst its storage goes; so does an idle fill
    // buffer's. Storage that a budget half used may need for records goes at once.
    const auto now = std::chrono::steady_clock::now();
    if (now - trimWindowStart >= trimWindow) {
        recordPeak.roll();
        rawPeak.roll();
        trimWindowStart = now;
    }
    recordPeak.note(drainWritten);
    // The raw fill holds this round's datagrams: the round is swapped after the trim.
    rawPeak.note(rawFill.count() * sizeof(zentrel::dump::RawDatagram) + rawFill.payloadBytes());
    const ofxOsc::MemoryBudget& budget = storage.source();
    const bool tight = budget.used() > budget.limit() / 2;
    // Empty storage above what is always kept goes unless a recent round needed a quarter of it.
    auto goes = [tight](bool empty, std::size_t held, std::size_t kept, std::size_t needed) {
        return empty && held > kept && (tight || needed < held / 4);
    };
    for (RecordBuffer* buffer : {drainBuffer, fillBuffer})
        if (goes(buffer->empty(), buffer->capacity(), keptBuffer, recordPeak.needed()))
            buffer->release();
    const std::size_t rawKept = rawBatchDatagrams * sizeof(zentrel::dump::RawDatagram) + rawBatchBytes;
    for (zentrel::dump::RawBatch* batch : {&rawFill, &rawDrain}) {
        if (goes(batch->empty(), batch->storageBytes(), 2 * rawKept, rawPeak.needed())) {
            zentrel::dump::RawBatch fresh;
            batch->swap(fresh);
        }
    }
    drainStorage = drainBuffer->capacity();
    rawDrainStorage = rawDrain.storageBytes();
    settleStorage();
}

void ThreadedStream::close()
{
    ready = false;
    stopWriter();
    bool rawWritten = true;
    {
        std::lock_guard<AdaptiveMutex> guard(lock);
        if (!drainBuffer->empty())
            writeBuffer(*drainBuffer);
        if (!fillBuffer->empty())
            writeBuffer(*fillBuffer);
        if (rawCapture) {
            takeRawBatch(rawDrain);
            takeRawBatch(rawFill);
            rawWritten = writeRawHeld(nullptr);
        }
        checkLinks();
        file.close();
        if (rawCapture)
            rawWritten = rawFile.close() && rawWritten;
        closed = true;
        releaseStorage();
    }
    if (!file.good())
        reportFailure("unable to write dump file");
    if (!rawWritten || rawOutOfMemory)
        reportRawFailure("unable to write raw capture file");
}

void ThreadedStream::releaseStorage()
{
    fillBuffer->release();
    drainBuffer->release();
    zentrel::dump::RawBatch().swap(rawFill);
    zentrel::dump::RawBatch().swap(rawDrain);
    drainStorage = rawDrainStorage = 0;
    storage.settle(0);
    rawOrder.trim();
    rawOrderStorage.settle(rawOrder.storageBytes());
}
