// Streaming reader for zentrel dump files.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "DumpRecord.h"
#include "PrefixedInput.h"
#include "ReadFingerprint.h"

namespace zentrel::dump {

enum class ParseStatus { Ok, NeedMore, Bad };

struct ParseResult {
    ParseStatus status = ParseStatus::Bad;
    size_t consumed = 0;           // bytes of the record, when Ok
    const char* reason = nullptr;  // when Bad
};

// Parses one record at the start of [data, data + size). NeedMore means the
// bytes seen so far are a valid beginning of a record.
ParseResult parseRecord(const char* data, size_t size, Record& out);

struct ReadError {
    enum class Kind { Damaged, Truncated, Io };
    Kind kind = Kind::Damaged;
    uint64_t number = 0;  // record number the damage takes
    uint64_t offset = 0;  // byte offset where that record starts
    std::string reason;
};

// "record 3 at byte 120: invalid elapsed field"
std::string describe(const ReadError& e);

// Reads a dump file one record at a time in constant memory. After damage it
// goes on at the first line end followed by a record that parses.
class Reader {
public:
    struct Options {
        bool follow = false;               // wait for a file still being written
        size_t maxRecordBytes = 1u << 20;  // longer candidates count as damage
        size_t readChunk = 1u << 16;
        // When set and non-zero, next() ends the read (End) even in the middle
        // of a scan, and a read interrupted by a signal is not retried.
        const volatile std::sig_atomic_t* stop = nullptr;
    };
    enum class Status {
        Record,   // a record was read
        Error,    // damage was reported; reading goes on with the next call
        End,      // end of file
        Pending,  // following: no complete record yet, call again later
    };

    Reader();
    explicit Reader(Options options);
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // "-" reads standard input. Following applies to regular files only: a
    // pipe ends when its writer closes it.
    bool open(const std::string& path, std::string& error);
    // Reads input, a stream whose first bytes were read already; name stands for it.
    bool open(PrefixedInput input, const std::string& name, std::string& error);
    void close();

    // Following: true when the file is no longer what was read of it: another
    // file at its path, cut shorter, or cut and written again (its first or last
    // bytes read differ), also when it has grown past what was read since.
    bool truncated() const;
    // Goes on from the start of the file, as if it had just been opened; the
    // file now at the path when another was put there.
    void rewind();

    // Goes on among the last bytes of a regular file not followed: from the first record
    // there that starts after a line end, or from its start when the file is no longer.
    // False when the input is no such file.
    bool seekTail(uint64_t bytes);

    Status next(Record& record, ReadError& error);

    uint64_t position() const { return pos; }  // bytes consumed so far
    uint64_t size() const;                     // current size of the file

private:
    size_t readMore();
    // Reads on past the buffered bytes; true when next() has something new to
    // look at: more bytes, or a read error to report.
    bool refill();
    bool stopped() const { return options.stop && *options.stop; }
    // One step of the scan for the next record start after damage; true when
    // next() should loop again, else status holds what next() returns.
    bool resync(Record& record, Status& status);
    void reset();

    enum class Mode { Normal, Resync, Done };

    Options options;
    std::string path;
    PrefixedInput input;
    std::vector<char> buffer;
    size_t tail = 0;    // valid bytes in buffer
    uint64_t base = 0;  // file offset of buffer[0]
    uint64_t pos = 0;   // file offset of the next unread byte
    uint64_t number = 0;
    Mode mode = Mode::Normal;
    std::string ioError;
    bool following = false;  // options.follow, on a regular file
    ReadFingerprint seen;    // following: the bytes read
};

}  // namespace zentrel::dump
