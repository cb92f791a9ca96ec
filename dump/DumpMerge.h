// Merges several dump files into one stream ordered by elapsed time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "DumpReader.h"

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
    size_t file = 0;   // index into the file list
    int64_t time = 0;  // unwrapped elapsed, ms
    uint64_t seq = 0;  // order within its file
};

class MergedReader {
public:
    using ErrorSink = std::function<void(size_t file, const ReadError&)>;

    // Each file is read through a window of up to `window` records, so records
    // a little out of order within a file come out sorted too. Equal times keep
    // file order, then file-list order.
    MergedReader(std::vector<std::string> paths, Reader::Options options, size_t window, ErrorSink sink);
    ~MergedReader();

    // Opens every file; returns false if any failed (those are left out and
    // their messages appended to `failures` as "path: reason").
    bool open(std::vector<std::string>& failures);

    bool next(TimedRecord& out);

    uint64_t position() const;
    uint64_t size() const;

private:
    struct Source;
    struct HeapEntry {
        int64_t time;
        size_t file;
        uint64_t seq;
    };
    void fill(Source& s);
    void pushTop(size_t file);

    std::vector<std::string> paths;
    Reader::Options readOptions;
    size_t windowSize;
    ErrorSink sink;
    std::vector<std::unique_ptr<Source>> sources;
    std::vector<HeapEntry> heap;
};

}  // namespace zentrel::dump
