// zentrel-cat's reading of one raw capture.
#pragma once

#include <cstdio>
#include <functional>
#include <string>

#include "capture_format.h"
#include "dump_filter.h"
#include "format.h"
#include "osc_decoder.h"
#include "RawCaptureReader.h"

namespace zentrel::cat {

enum class CaptureFormat { Text, Json, Csv, Stats, Oscdump };

struct CaptureSink {
    std::string* out = nullptr;        // Text, Json: lines are appended here
    std::function<bool()> maybeFlush;  // after each datagram; false: stop reading
    CsvRow csvRow;                     // Csv
    CaptureStats* stats = nullptr;     // Stats
    size_t maxBlob = SIZE_MAX;         // Text: blob bytes shown
    OscdumpColumn* column = nullptr;   // Oscdump
    uint64_t* leftOut = nullptr;       // Oscdump: messages oscsendfile cannot send
    // Each datagram, selected by --port and --address or not; false: not shown. Null: the selected ones.
    std::function<bool(const dump::RawCaptureRecord&, bool selected)> pick;
    std::function<void(const std::string&)> error;  // "record 3: truncated", no newline
};

// Shows one record a capture reader gave: a datagram when selected; a record that holds no
// whole UDP datagram is reported ("record N: REASON; left out"), one of another protocol left
// out silently. Returns false when something was reported.
bool catCaptureRecord(const dump::RawCaptureRecord& r, bool datagram, CaptureFormat format, const dump::Filter& filter,
    const CaptureSink& sink, oscdecode::Packet& packet);

// Reads the capture to its end in constant memory and hands each selected datagram to the
// sink. Records of other protocols are left out; records that are no whole UDP datagram are
// reported. Takes file. Returns false when something was reported.
bool catCapture(std::FILE* file, CaptureFormat format, const dump::Filter& filter, const CaptureSink& sink);

}  // namespace zentrel::cat
