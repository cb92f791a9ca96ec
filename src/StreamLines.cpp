#include "StreamLines.h"

#include "ThreadedStream.h"

#include <cstring>

namespace {
// "3 records" when all of them were stored, else "3 records received, 2 stored".
std::string storedText(std::uint64_t received, std::uint64_t stored, bool complete, const char* what)
{
    std::string text = counted(received, what);
    if (!complete)
        text += " received, " + std::to_string(stored) + " stored";
    return text;
}

// Why a file is incomplete: its first failure; the fallback (or a plain statement) for records
// taken yet never handed to the file without a failed write.
std::string reasonText(int err, const std::string& fallback)
{
    if (err != 0)
        return std::strerror(err);
    return fallback.empty() ? "not all written" : fallback;
}
}  // namespace

std::string counted(std::uint64_t n, const char* what)
{
    return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

std::string closedLine(const ThreadedStream& stream)
{
    const bool complete = stream.writeError() == 0 && stream.storedRecordCount() == stream.recordCount();
    std::string line = "closed " + ThreadedStream::shownPath(stream.folder(), stream.filename) + ": "
        + storedText(stream.recordCount(), stream.storedRecordCount(), complete, "record") + ", "
        + counted(stream.byteCount(), "byte");
    if (!complete)
        line += "; incomplete: " + reasonText(stream.writeError(), "");
    if (stream.rawCaptureEnabled()) {
        const bool rawComplete = stream.rawWriteError() == 0 && stream.rawError().empty()
            && stream.rawStoredCount() == stream.rawDatagramCount();
        line += "; " + ThreadedStream::shownPath(stream.folder(), stream.rawFilename) + ": "
            + storedText(stream.rawDatagramCount(), stream.rawStoredCount(), rawComplete, "datagram");
        // Written out of time order, after the others had gone: said only when there are any.
        if (stream.rawLateCount() != 0)
            line += ", " + std::to_string(stream.rawLateCount()) + " late";
        if (!rawComplete)
            line += "; incomplete: " + reasonText(stream.rawWriteError(), stream.rawError());
    }
    return line;
}
