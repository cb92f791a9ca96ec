#pragma once
// What a follower has read of a file, to tell when the file at its path no longer holds it:
// another file put in its place, the file cut shorter, or cut and written again (perhaps
// longer than before). Kept: the file's device and inode, the first and the last bytes read.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace zentrel::dump {

class ReadFingerprint {
public:
    // Forgets what was read; fd is the file now read from its start.
    void start(int fd);
    // Bytes read from fd, in order from the start of the file.
    void add(const void* data, std::size_t size);
    std::uint64_t bytes() const { return total; }

    // True when path names another file than fd (a stat that fails does not count).
    bool replaced(const std::string& path) const;
    // True when the file is no longer what was read: replaced, shorter than the bytes read,
    // or its first or last bytes read now differ. Two reads of at most 512 bytes.
    bool changed(int fd, const std::string& path) const;

private:
    static constexpr std::size_t keep = 512;
    bool sameBytes(int fd, std::uint64_t offset, const unsigned char* bytes, std::size_t size) const;

    dev_t device = 0;
    ino_t inode = 0;
    std::uint64_t total = 0;
    unsigned char head[keep];
    unsigned char last[keep];  // ring: byte at offset o is last[o % keep]
};

}  // namespace zentrel::dump
