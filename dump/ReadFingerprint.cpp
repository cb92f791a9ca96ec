/*
 * Keeps a small sample of what was read from a file and checks it against the file later. start()
 * records the open file's identity and resets the count. add() must then get the pieces in reading
 * order, because offsets come from the running total. changed() does its stat checks first and
 * reads bytes only if those settle nothing.
 */
#include "ReadFingerprint.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace zentrel::dump {

void ReadFingerprint::start(int fd)
{
    struct stat st;
    if (::fstat(fd, &st) == 0) {
        device = st.st_dev;
        inode = st.st_ino;
    }
    total = 0;
}

void ReadFingerprint::add(const void* data, std::size_t size)
{
    const auto* p = static_cast<const unsigned char*>(data);
    if (total < keep) {
        const std::size_t n = std::min<std::size_t>(size, std::size_t(keep - total));
        std::memcpy(head + total, p, n);
    }
    // only the last `keep` bytes of this piece can stay in the ring
    const std::size_t skip = size > keep ? size - keep : 0;
    // With total 500 and a piece of 600 bytes, 88 are skipped and offsets 588 to 1099 fill each
    // slot once, starting at slot 76.
    for (std::size_t i = skip; i < size; ++i)
        last[(total + i) % keep] = p[i];
    total += size;
}

bool ReadFingerprint::replaced(const std::string& path) const
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && (st.st_dev != device || st.st_ino != inode);
}

bool ReadFingerprint::sameBytes(int fd, std::uint64_t offset, const unsigned char* bytes, std::size_t size) const
{
    unsigned char now[keep];
    std::size_t got = 0;
    // pread may return less than asked; an error or an early end counts as a difference. It leaves
    // the descriptor's position alone.
    while (got < size) {
        const ssize_t n = ::pread(fd, now + got, size - got, off_t(offset + got));
        if (n <= 0)
            return false;
        got += std::size_t(n);
    }
    return std::memcmp(now, bytes, size) == 0;
}

bool ReadFingerprint::changed(int fd, const std::string& path) const
{
    if (replaced(path))
        return true;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    if (std::uint64_t(st.st_size) < total)
        return true;
    if (!sameBytes(fd, 0, head, std::size_t(std::min<std::uint64_t>(total, keep))))
        return true;
    // Up to 512 bytes the head has already covered everything, and the ring is not yet full.
    if (total <= keep)
        return false;
    unsigned char tail[keep];
    const std::uint64_t from = total - keep;
    for (std::size_t i = 0; i < keep; ++i)
        tail[i] = last[(from + i) % keep];
    return !sameBytes(fd, from, tail, keep);
}

}  // namespace zentrel::dump
