#pragma once
// Buffered output file for dump records, stored by the dump library's rule
// (DumpFormat.h: every line feed as CR LF). After the first failure the file
// is in an error state and later writes do nothing.

#include <cstddef>
#include <cstdint>
#include <string>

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
    void flush();
    void close();

    bool isOpen() const { return fd >= 0; }
    // False once a create, write or close has failed.
    bool good() const { return error == 0; }
    // errno of the first failure, 0 if none.
    int lastError() const { return error; }
    // Bytes the system has accepted for this file so far, as stored (CR LF counted as two).
    std::uint64_t bytesWritten() const { return written; }

private:
    void writeOut();

    int fd = -1;
    int error = 0;
    std::uint64_t written = 0;
    std::string pending;
};
