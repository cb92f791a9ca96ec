/*
 * Cuts a byte stream into numbered records through a sliding buffer. The unread bytes run from pos
 * - base up to tail; next() parses at pos and asks refill() for more when a record is incomplete.
 * Damage switches mode to Resync, where resync() looks for a line end with a parsable record
 * behind it and hands back to normal parsing. Reading can move or reallocate the buffer, so data
 * pointers are worked out again after each refill.
 */
#include "DumpReader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace zentrel::dump {

std::string describe(const ReadError& e)
{
    return "record " + std::to_string(e.number) + " at byte " + std::to_string(e.offset) + ": " + e.reason;
}

Reader::Reader() : Reader(Options()) { }
Reader::Reader(Options chosen) : options(chosen)
{
    // A read of 0 bytes returns 0, which would look like the end of the file.
    if (options.readChunk == 0)
        options.readChunk = 1;
}
Reader::~Reader()
{
    close();
}

bool Reader::open(const std::string& filePath, std::string& error)
{
    close();
    // Standard input is duplicated so that input gets a descriptor of its own, apart from
    // descriptor 0.
    const int fd
        = filePath == "-" ? ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0) : ::open(filePath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    return open(PrefixedInput(fd, nullptr, 0), filePath, error);
}

bool Reader::open(PrefixedInput from, const std::string& name, std::string& error)
{
    close();
    input = std::move(from);
    struct stat st;
    const bool statOk = ::fstat(input.fd(), &st) == 0;
    // Opening a directory read-only succeeds and only reading it fails, so it is refused here,
    // with the message a read would give.
    if (statOk && S_ISDIR(st.st_mode)) {
        error = std::strerror(EISDIR);
        close();
        return false;
    }
    following = options.follow && statOk && S_ISREG(st.st_mode);
    path = name;
    ::posix_fadvise(input.fd(), 0, 0, POSIX_FADV_SEQUENTIAL);
    // With the default chunk of 65536 this is 262144 bytes, so several reads fit before readMore()
    // has to move unread bytes to the front.
    buffer.assign(options.readChunk * 4, '\0');
    reset();
    return true;
}

void Reader::reset()
{
    // The buffer keeps its old bytes; tail = 0 is what makes them invalid.
    tail = 0;
    base = pos = number = 0;
    mode = Mode::Normal;
    ioError.clear();
    if (following)
        seen.start(input.fd());
}

void Reader::close()
{
    input.close();
    buffer.clear();
    buffer.shrink_to_fit();
}

uint64_t Reader::size() const
{
    struct stat st;
    if (input.isOpen() && ::fstat(input.fd(), &st) == 0)
        return uint64_t(st.st_size);
    return 0;
}

bool Reader::truncated() const
{
    return following && input.isOpen() && seen.changed(input.fd(), path);
}

void Reader::rewind()
{
    if (!input.isOpen())
        return;
    // If the new file cannot be opened, the old descriptor stays and is read from its start again.
    if (following && seen.replaced(path)) {
        const int now = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (now >= 0)
            input = PrefixedInput(now, nullptr, 0);
    }
    // Fails on a pipe, for one. The position and record count then keep their values.
    if (::lseek(input.fd(), 0, SEEK_SET) < 0) {
        ioError = std::strerror(errno);
        return;
    }
    reset();
}

// Example: 1000 bytes in the file and bytes = 100 give from = 899, so an LF at 899 lets the record
// at 900 be found. From offset 0 no scan is needed, as the first record has no line end before it.
// Record numbers count from the place where reading goes on.
bool Reader::seekTail(uint64_t bytes)
{
    struct stat st;
    if (!input.isOpen() || following || ::fstat(input.fd(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    // From the byte before the tail: a record that starts right at it follows a line end there.
    const uint64_t from = uint64_t(st.st_size) > bytes ? uint64_t(st.st_size) - bytes - 1 : 0;
    // The same file without the first bytes an opener read ahead of it (PrefixedInput).
    const int fd = ::fcntl(input.fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
        return false;
    input = PrefixedInput(fd, nullptr, 0);
    if (::lseek(input.fd(), off_t(from), SEEK_SET) < 0)
        return false;
    reset();
    base = pos = from;
    if (from > 0)
        mode = Mode::Resync;
    return true;
}

size_t Reader::readMore()
{
    if (!input.isOpen() || !ioError.empty())
        return 0;
    size_t head = size_t(pos - base);
    // Drops the consumed bytes when less than one chunk is free. Example with default sizes: base
    // 0, pos 200000 and tail 262144 leave 62144 unread bytes, which move to the front while base
    // becomes 200000. The ranges may overlap, hence memmove.
    if (tail + options.readChunk > buffer.size() && head > 0) {
        std::memmove(buffer.data(), buffer.data() + head, tail - head);
        tail -= head;
        base = pos;
    }
    // Still no room after the move: the unread bytes alone are too many, so the buffer grows.
    if (tail + options.readChunk > buffer.size())
        buffer.resize(tail + options.readChunk);
    ssize_t n;
    do {
        n = input.read(buffer.data() + tail, options.readChunk);
    } while (n < 0 && errno == EINTR && !stopped());
    if (n < 0) {
        // An interrupted read that ends because of a stop request is no error; next() sees
        // stopped() and returns End.
        if (errno != EINTR)
            ioError = std::strerror(errno);
        return 0;
    }
    if (following)
        seen.add(buffer.data() + tail, size_t(n));
    tail += size_t(n);
    return size_t(n);
}

bool Reader::refill()
{
    // An I/O error counts as true so that the caller loops and next() reports it instead of taking
    // it for the end.
    return !stopped() && (readMore() > 0 || !ioError.empty());
}

bool Reader::resync(Record& rec, Status& status)
{
    // A record starts right after a line end (CR LF, or a stray LF).
    const size_t head = size_t(pos - base);
    const char* data = buffer.data() + head;
    const size_t avail = tail - head;
    const char* lf = static_cast<const char*>(std::memchr(data, '\n', avail));
    if (!lf) {
        // No record can start in these bytes, so they are given up and the scan needs no growing
        // buffer.
        pos += avail;
        if (refill())
            return true;
        status = following && !stopped() ? Status::Pending : Status::End;
        if (status == Status::End)
            mode = Mode::Done;
        return false;
    }
    // Offset of the byte after the LF, where the candidate record starts.
    const size_t cand = size_t(lf - data) + 1;
    ParseResult r = parseRecord(data + cand, avail - cand, rec);
    if (r.status == ParseStatus::Ok) {
        // Only the position is taken over; next() parses the record again in Normal mode and gives
        // it its number and offset.
        pos += cand;
        mode = Mode::Normal;
        return true;
    }
    if (r.status == ParseStatus::NeedMore && avail - cand < options.maxRecordBytes) {
        // The LF must stay unread: without it a later call, after Pending too, could not tell that
        // a record may start here.
        pos += cand - 1;  // rescan from this LF once more is read
        if (refill())
            return true;
        if (following && !stopped()) {
            status = Status::Pending;
            return false;
        }
        pos += 1;  // a cut record at the end: report it as such
        mode = Mode::Normal;
        return true;
    }
    // A bad or overlong candidate: step past this LF only, so the next one inside it is tried as
    // well.
    pos += cand;
    return true;
}

Reader::Status Reader::next(Record& rec, ReadError& err)
{
    while (true) {
        // Done lasts until reset() runs, so further calls keep returning End.
        if (mode == Mode::Done || stopped())
            return Status::End;
        // Reads happen only when the buffered bytes hold no complete record, so none is lost by
        // reporting the error first.
        if (!ioError.empty()) {
            mode = Mode::Done;
            err = ReadError{ReadError::Kind::Io, number + 1, pos, "read error: " + ioError};
            return Status::Error;
        }
        if (mode == Mode::Resync) {
            Status status;
            if (resync(rec, status))
                continue;
            return status;
        }
        const size_t head = size_t(pos - base);
        const char* data = buffer.data() + head;
        const size_t avail = tail - head;
        if (avail == 0) {
            if (refill())
                continue;
            // pos and mode stay as they are, and the next call resumes at the same byte.
            if (following && !stopped())
                return Status::Pending;
            mode = Mode::Done;
            return Status::End;
        }
        ParseResult r = parseRecord(data, avail, rec);
        if (r.status == ParseStatus::Ok) {
            rec.number = ++number;
            rec.offset = pos;
            pos += r.consumed;
            return Status::Record;
        }
        if (r.status == ParseStatus::NeedMore) {
            // The record is parsed again from its start after each refill. The limit keeps one
            // that never completes from pulling the whole file into memory.
            if (avail < options.maxRecordBytes) {
                if (refill())
                    continue;
                if (stopped())
                    return Status::End;
                if (following)
                    return Status::Pending;
                err = ReadError{ReadError::Kind::Truncated, ++number, pos, "record cut short at end of file"};
                pos += avail;
                mode = Mode::Done;
                return Status::Error;
            }
            r.reason = "record longer than the limit";
        }
        // pos stays at the start of the damaged record, so the scan also tries line ends inside
        // it. The whole skipped stretch takes one number, however many records were lost in it.
        err = ReadError{ReadError::Kind::Damaged, ++number, pos, r.reason};
        mode = Mode::Resync;
        return Status::Error;
    }
}

}  // namespace zentrel::dump
