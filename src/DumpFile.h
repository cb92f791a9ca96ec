#pragma once
// Buffered output file for dump records, stored by the dump library's rule
// (DumpFormat.h: every line feed as CR LF). After the first failure the file
// is in an error state and later writes do nothing.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Records as the writer takes them: their bytes concatenated, and the size of each piece
// (one record, or several pushed as one), since a record may hold any byte and cannot
// be told apart again. A piece is stored whole or counted as not stored.
class RecordBuffer {
public:
    struct Unit {
        std::uint32_t size;
        std::uint32_t records;
    };

    // count records of data; with sizes, each its own piece, else all of them one piece.
    void append(std::string_view data, std::uint64_t count, const std::uint32_t* sizes = nullptr)
    {
        bytes.append(data);
        if (sizes) {
            for (std::uint64_t i = 0; i < count; ++i)
                units.push_back({sizes[i], 1});
        } else {
            units.push_back({static_cast<std::uint32_t>(data.size()), static_cast<std::uint32_t>(count)});
        }
    }
    void append(const std::string& record) { append(record, 1); }
    bool empty() const { return units.empty(); }
    // Bytes held, as pushed (before CR LF).
    std::size_t size() const { return bytes.size(); }
    // Storage held, in bytes.
    std::size_t capacity() const { return bytes.capacity() + units.capacity() * sizeof(Unit); }
    // Back to an earlier size; allocates nothing.
    void truncate(std::size_t byteSize, std::size_t unitCount)
    {
        bytes.resize(byteSize);
        units.resize(unitCount);
    }
    void clear()
    {
        bytes.clear();
        units.clear();
    }
    // Empty, and its storage given back.
    void release()
    {
        std::string().swap(bytes);
        std::vector<Unit>().swap(units);
    }

    std::string bytes;
    std::vector<Unit> units;
};

class DumpFile {
public:
    DumpFile() = default;
    DumpFile(const DumpFile&) = delete;
    DumpFile& operator=(const DumpFile&) = delete;
    ~DumpFile();  // flushes and closes

    // Creates path as a new file; never opens or truncates an existing one. errno-style code on failure.
    int createNew(const std::string& path);
    // Takes over an open descriptor (tests: /dev/full).
    void adopt(int fd);

    void write(const char* data, std::size_t size);
    void write(const std::string& data) { write(data.data(), data.size()); }
    // Appends each record of the buffer; recordsWritten counts those the system took whole.
    void write(const RecordBuffer& records);
    void flush();
    void close();
    // Enters the error state with err, unless it is in one already.
    void fail(int err)
    {
        if (error == 0)
            error = err;
    }

    bool isOpen() const { return fd >= 0; }
    // False once a create, write or close has failed.
    bool good() const { return error == 0; }
    // errno of the first failure, 0 if none.
    int lastError() const { return error; }
    // Bytes the system has accepted for this file so far, as stored (CR LF counted as two).
    std::uint64_t bytesWritten() const { return written; }
    // Records of write(RecordBuffer) whose every byte the system has accepted.
    std::uint64_t recordsWritten() const { return recordsDone; }
    // True when the open file has no name left in any folder (it was deleted).
    bool unlinked() const;

private:
    void writeOut();

    int fd = -1;
    int error = 0;
    std::uint64_t written = 0;
    std::uint64_t recordsDone = 0;
    std::string pending;
    // Where each piece in pending ends, as offsets into pending, and how many records it holds.
    std::vector<std::pair<std::size_t, std::uint32_t>> pendingEnds;
};
