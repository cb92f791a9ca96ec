#pragma once
// Buffered output file for dump records, stored by the dump library's rule
// (DumpFormat.h: every line feed as CR LF). After the first failure the file
// is in an error state and later writes do nothing.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Records as the writer takes them: their bytes concatenated, and each one's size,
// since a record may hold any byte and cannot be told apart again.
class RecordBuffer {
public:
    void append(const std::string& record)
    {
        bytes.append(record);
        sizes.push_back(record.size());
    }
    bool empty() const { return sizes.empty(); }
    std::size_t count() const { return sizes.size(); }
    // Bytes held, as pushed (before CR LF).
    std::size_t size() const { return bytes.size(); }
    void clear()
    {
        bytes.clear();
        sizes.clear();
    }

    std::string bytes;
    std::vector<std::size_t> sizes;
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
    // Where each record in pending ends, as offsets into pending.
    std::vector<std::size_t> pendingEnds;
};
