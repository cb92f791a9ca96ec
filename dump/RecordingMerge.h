// Dump files and raw captures merged by recorded time, each read through a window (see
// WindowedMerge.h): dumps by elapsed ms, captures by absolute time, and on one list both, by
// elapsed time for dumps and time since the first datagram of the captures for captures.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "DumpReader.h"
#include "RawCaptureReader.h"
#include "RawDatagram.h"
#include "WindowedMerge.h"

namespace zentrel::dump {

// Elapsed times wrap after 2^31 ms; this keeps them growing per port.
class ElapsedUnwrapper {
public:
    int64_t operator()(uint32_t port, int32_t elapsed);

private:
    std::vector<std::pair<uint32_t, int64_t>> lastByPort;  // few ports: linear scan
};

struct TimedRecord {
    Record record;
    int64_t time = 0;  // unwrapped elapsed, ms
};

struct CaptureDatagram {
    RawTime time;
    int64_t ns = 0;     // since the first datagram of the captures merged
    uint16_t port = 0;  // the port it was sent to
    std::vector<unsigned char> payload;
    RawEndpoint source;  // its sender
    // A packet of a TCP stream, and the stream's framing.
    bool tcp = false;
    oscwire::StreamFramer::Framing framing = oscwire::StreamFramer::Framing::unknown;
};

class RecordingMerge {
public:
    enum class Kind { End, Record, Datagram };
    using DumpErrors = std::function<void(const ReadError&)>;
    using CaptureErrors = std::function<void(const std::string&)>;

    // Each file is read through a window of up to `window` items (captures: and a few MiB).
    explicit RecordingMerge(size_t window);
    ~RecordingMerge();

    // A dump file opened (not followed); read ahead at once, its damage told to errors.
    void addDump(std::unique_ptr<Reader> reader, DumpErrors errors);
    // A capture opened; read ahead by the first next(). Its read errors and the records that are
    // damaged ("record N: REASON; left out") are told to errors; other protocols only counted.
    void addCapture(std::unique_ptr<RawCaptureReader> reader, CaptureErrors errors);

    // The next item, in record or datagram. Equal times: dumps before captures, each kind in
    // the order added, then within a file in the order stored. The file an item came from is
    // read on at the next call, so a damage report follows the use of the item before it.
    Kind next(TimedRecord& record, CaptureDatagram& datagram);

    // Records of the captures that held no whole UDP datagram (other protocols, fragments, cut short).
    uint64_t notDatagrams() const { return notDatagramCount; }

private:
    class DumpSource;
    class CaptureSource;
    void start();
    // Takes the next record of the dumps into head.
    void pullRecord();

    size_t windowSize;
    std::vector<std::unique_ptr<DumpSource>> dumps;
    std::vector<std::unique_ptr<CaptureSource>> captures;
    Merge dumpMerge, captureMerge;
    // The dumps are read one record ahead, the captures read on after a datagram was handed
    // out, each at the next call of next(): reading (and its errors) follows each item's use.
    TimedRecord head;
    bool haveHead = false;
    Kind last = Kind::End;
    CaptureSource* lastCapture = nullptr;
    bool started = false;
    uint64_t notDatagramCount = 0;
};

}  // namespace zentrel::dump
