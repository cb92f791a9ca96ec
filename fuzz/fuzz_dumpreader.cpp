// The dump reader on arbitrary file content: parseRecord over the bytes, and the
// streaming Reader, with small chunks and a small record limit, on the same
// bytes in a memory file. Every read must stay inside the input and end.

#include "DumpReader.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

using namespace zentrel::dump;

namespace {

void parseAll(const char* data, std::size_t size)
{
    std::size_t pos = 0;
    while (pos < size) {
        Record record;
        ParseResult result = parseRecord(data + pos, size - pos, record);
        if (result.status == ParseStatus::Ok) {
            if (result.consumed == 0 || result.consumed > size - pos)
                std::abort();
            pos += result.consumed;
        } else if (result.status == ParseStatus::NeedMore) {
            return;
        } else {
            ++pos;
        }
    }
}

void readAll(const std::uint8_t* data, std::size_t size)
{
    static int fd = ::memfd_create("dump", 0);
    if (fd < 0 || ::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
        return;
    Reader::Options options;
    options.maxRecordBytes = 256;
    options.readChunk = 7;
    Reader reader(options);
    std::string error;
    if (!reader.open("/proc/self/fd/" + std::to_string(fd), error))
        return;
    Record record;
    ReadError damage;
    // Each call consumes input or reports once; more calls than bytes means a loop.
    for (std::size_t calls = 0;; ++calls) {
        if (calls > 2 * size + 16)
            std::abort();
        Reader::Status status = reader.next(record, damage);
        if (status == Reader::Status::End || status == Reader::Status::Pending)
            break;
        if (reader.position() > size)
            std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    parseAll(reinterpret_cast<const char*>(data), size);
    readAll(data, size);
    return 0;
}
