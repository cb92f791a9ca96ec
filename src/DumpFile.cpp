/*
 * Both write overloads gather stored bytes in pending, which writeOut empties at 64 KiB, on flush
 * and on close. pendingEnds lets it turn a partial write into a count of whole pieces. The first
 * error stays until createNew or adopt starts another file.
 */
#include "DumpFile.h"

#include "DumpFormat.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace {
constexpr std::size_t flushThreshold = 1 << 16;
}

DumpFile::~DumpFile()
{
    close();
}

int DumpFile::createNew(const std::string& path)
{
    // Must precede the resets: closing can still write the previous file's bytes and change error
    // and the counters.
    close();
    error = 0;
    written = 0;
    recordsDone = 0;
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        error = errno;
    return error;
}

void DumpFile::adopt(int descriptor)
{
    close();
    error = 0;
    written = 0;
    recordsDone = 0;
    fd = descriptor;
}

void DumpFile::write(const char* data, std::size_t size)
{
    if (fd < 0 || error != 0)
        return;
    zentrel::dump::appendStored(pending, data, size);
    if (pending.size() >= flushThreshold)
        writeOut();
}

void DumpFile::write(const RecordBuffer& records)
{
    const char* data = records.bytes.data();
    for (const RecordBuffer::Unit& unit : records.units) {
        if (fd < 0 || error != 0)
            return;
        zentrel::dump::appendStored(pending, data, unit.size);
        // The end is taken after conversion: 10 bytes with one line feed end 11 further on in
        // pending, while data advances by 10.
        pendingEnds.emplace_back(pending.size(), unit.records);
        data += unit.size;
        if (pending.size() >= flushThreshold)
            writeOut();
    }
}

bool DumpFile::unlinked() const
{
    struct stat status { };
    return fd >= 0 && ::fstat(fd, &status) == 0 && status.st_nlink == 0;
}

void DumpFile::flush()
{
    writeOut();
}

void DumpFile::writeOut()
{
    std::size_t done = 0;
    while (done < pending.size() && fd >= 0 && error == 0) {
        ssize_t n = ::write(fd, pending.data() + done, pending.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            error = errno;
        } else {
            done += static_cast<std::size_t>(n);
            written += static_cast<std::uint64_t>(n);
        }
    }
    // Ends ascend, so the first one past done stops the count: with ends 100 and 250 and done 200,
    // only the first piece counts. What was not written is then discarded.
    for (const auto& [end, count] : pendingEnds) {
        if (end > done)
            break;
        recordsDone += count;
    }
    pendingEnds.clear();
    pending.clear();
}

void DumpFile::close()
{
    if (fd < 0)
        return;
    writeOut();
    if (::close(fd) != 0 && error == 0)
        error = errno;
    fd = -1;
}
