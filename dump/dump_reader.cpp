/*
 * Parses records made of NUL-terminated text fields and closed by CR LF, and reads them one after
 * another from a file or standard input. parseRecord works on a byte range alone and tells a
 * record that needs more bytes from a damaged one. Reader keeps a sliding buffer: its first byte
 * lies at offset base_, tail_ bytes of it are valid, and pos_ is the offset of the next byte to
 * parse. After open(), next() parses at pos_, refills when bytes run out, and after damage lets
 * resync() search for the next line end that a whole record follows.
 */
#include "dump_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace zentrel::dump {
namespace {

// More means the bytes ran out inside a field; Bad means that no further bytes could repair it.
enum class Step { Ok, More, Bad };

inline bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Byte classes of the short fields, as function objects so they inline.
const auto kDigit = [](char c) { return isDigit(c); };
const auto kSignedDigit = [](char c) { return isDigit(c) || c == '-'; };
const auto kSenderChar
    = [](char c) { return isDigit(c) || c == '.' || c == '<' || c == '>' || c == 'a' || c == 'n' || c == 'y'; };
const auto kRealChar = [](char c) {
    // %g output: digits, sign, point, exponent, inf, nan
    switch (c) {
    case '+':
    case '-':
    case '.':
    case 'e':
    case 'E':
    case 'i':
    case 'n':
    case 'f':
    case 'a':
    case 'I':
    case 'N':
    case 'F':
    case 'A':
        return true;
    default:
        return isDigit(c);
    }
};
const auto kTag = [](char c) { return isKnownTag(c); };

// A short NUL-terminated text field whose bytes all satisfy ok(). Damage is
// detected at the first bad byte, without waiting for more data.
template <class Pred> Step shortField(const char*& p, const char* end, size_t maxLen, Pred ok, std::string_view& out)
{
    for (const char* q = p;; ++q) {
        if (q == end)
            return Step::More;
        if (*q == '\0') {
            out = std::string_view(p, size_t(q - p));
            p = q + 1;
            return Step::Ok;
        }
        // The NUL test comes first, so a field of exactly maxLen bytes passes: with maxLen 5,
        // "65535" is accepted and a sixth digit is Bad. p moves only on Ok.
        if (size_t(q - p) >= maxLen || !ok(*q))
            return Step::Bad;
    }
}

// Appends [b, e) to out with every CR LF turned back into LF.
void decodeInto(std::string& out, const char* b, const char* e)
{
    // Old content is dropped first, so a Record used again does not carry text over from the
    // record before.
    out.clear();
    while (b < e) {
        const char* cr = static_cast<const char*>(std::memchr(b, '\r', size_t(e - b)));
        if (!cr) {
            out.append(b, e);
            return;
        }
        out.append(b, cr);
        // Only a CR directly before an LF is removed; a lone CR is data and stays. The bytes a CR
        // LF b CR c become a LF b CR c.
        if (cr + 1 < e && cr[1] == '\n') {
            out.push_back('\n');
            b = cr + 2;
        } else {
            out.push_back('\r');
            b = cr + 1;
        }
    }
}

// A field of raw bytes up to the next NUL (address pattern, s value).
Step rawField(const char*& p, const char* end, std::string& out)
{
    // The content is not checked, so this field is never Bad. If its NUL is lost, the field runs
    // on to the next one and the damage shows up in a later field.
    const char* nul = static_cast<const char*>(std::memchr(p, '\0', size_t(end - p)));
    if (!nul)
        return Step::More;
    decodeInto(out, p, nul);
    p = nul + 1;
    return Step::Ok;
}

template <class T> bool parseInt(std::string_view s, T& v)
{
    if (s.empty())
        return false;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    // The number must fill the whole field: "12-3" passes the byte class but stops at the '-', and
    // is refused. Values out of range for T fail through r.ec.
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

bool parseUnsigned(std::string_view s, uint32_t max, uint32_t& v)
{
    // The width limit alone is not enough: 65536 has five digits like 65535 and is caught only by
    // max.
    return !s.empty() && s[0] != '-' && parseInt(s, v) && v <= max;
}

bool validSender(std::string_view s)
{
    if (s == "<any>")
        return true;
    int parts = 0;
    size_t i = 0;
    while (true) {
        size_t j = i;
        unsigned n = 0;
        // Takes at most three digits per part. A fourth digit is then found where a '.' should be
        // and fails, and a trailing '.' fails because the part after it is empty.
        while (j < s.size() && isDigit(s[j]) && j - i < 3)
            n = n * 10 + unsigned(s[j++] - '0');
        if (j == i || n > 255)
            return false;
        ++parts;
        if (j == s.size())
            return parts == 4;
        if (s[j] != '.')
            return false;
        i = j + 1;
    }
}

bool parseReal(std::string_view s, bool single, double& v)
{
    // from_chars is fast; strtod takes what it refuses (a leading '+', and
    // results that under- or overflow)
    const char* end = s.data() + s.size();
    if (single) {
        // Parsed as float and then widened, so "0.1" yields the float nearest to 0.1, not the
        // closer double.
        float f;
        auto r = std::from_chars(s.data(), end, f);
        if (r.ec == std::errc() && r.ptr == end) {
            v = double(f);
            return true;
        }
    } else {
        auto r = std::from_chars(s.data(), end, v);
        if (r.ec == std::errc() && r.ptr == end)
            return true;
    }
    // strtod needs a terminated string, and the view carries no terminator of its own. A field
    // such as "1e400", which from_chars reports as out of range, comes out as infinity here.
    char tmp[48];
    if (s.empty() || s.size() >= sizeof tmp)
        return false;
    std::memcpy(tmp, s.data(), s.size());
    tmp[s.size()] = '\0';
    char* stop = nullptr;
    if (single) {
        v = double(std::strtof(tmp, &stop));
    } else {
        v = std::strtod(tmp, &stop);
    }
    return stop == tmp + s.size();
}

}  // namespace

// Fills r field by field, so only Ok leaves it complete; after NeedMore or Bad it may mix new and
// old values. No position is kept between calls: after NeedMore the caller passes the same record
// again from its first byte, with more data behind it.
ParseResult parseRecord(const char* data, size_t size, Record& r)
{
    const char* p = data;
    const char* const end = data + size;
    auto bad = [](const char* why) { return ParseResult{ParseStatus::Bad, 0, why}; };
    const ParseResult more{ParseStatus::NeedMore, 0, nullptr};
    std::string_view f;

#define ZD_FIELD(call, why)                                                                                            \
    switch (call) {                                                                                                    \
    case Step::More:                                                                                                   \
        return more;                                                                                                   \
    case Step::Bad:                                                                                                    \
        return bad(why);                                                                                               \
    case Step::Ok:                                                                                                     \
        break;                                                                                                         \
    }

    ZD_FIELD(shortField(p, end, 5, kDigit, f), "invalid port field");
    if (!parseUnsigned(f, 65535, r.port))
        return bad("invalid port field");

    ZD_FIELD(shortField(p, end, 11, kSignedDigit, f), "invalid elapsed field");
    if (!parseInt(f, r.elapsed))
        return bad("invalid elapsed field");

    ZD_FIELD(shortField(p, end, 15, kSenderChar, f), "invalid sender address field");
    if (!validSender(f))
        return bad("invalid sender address field");
    r.sender.assign(f.data(), f.size());

    ZD_FIELD(shortField(p, end, 5, kDigit, f), "invalid sender port field");
    if (!parseUnsigned(f, 65535, r.senderPort))
        return bad("invalid sender port field");

    ZD_FIELD(rawField(p, end, r.address), "invalid address field");

    // The limit is the size of the input, so the tag string is bounded only by the data at hand.
    ZD_FIELD(shortField(p, end, size, kTag, f), "invalid type tags field");
    r.types.assign(f.data(), f.size());

    // Tags without a value get no entry in values, so an index into types is not an index into
    // values. Counting with the same test as the loop below keeps k in range.
    size_t count = 0;
    for (char t : r.types)
        count += tagHasValue(t);
    r.values.resize(count);

    size_t k = 0;
    for (char t : r.types) {
        if (!tagHasValue(t))
            continue;
        Value& v = r.values[k++];
        v.tag = t;
        v.integer = 0;
        v.real = 0;
        switch (t) {
        case 'i': {
            int32_t n;
            // 11 characters are just enough for -2147483648; the 20 of the h value fit
            // -9223372036854775808.
            ZD_FIELD(shortField(p, end, 11, kSignedDigit, f), "invalid i value");
            if (!parseInt(f, n))
                return bad("invalid i value");
            v.integer = n;
            v.text.assign(f.data(), f.size());
            break;
        }
        case 'h':
            ZD_FIELD(shortField(p, end, 20, kSignedDigit, f), "invalid h value");
            if (!parseInt(f, v.integer))
                return bad("invalid h value");
            v.text.assign(f.data(), f.size());
            break;
        case 'f':
        case 'd':
            ZD_FIELD(shortField(p, end, 40, kRealChar, f), t == 'f' ? "invalid f value" : "invalid d value");
            if (!parseReal(f, t == 'f', v.real))
                return bad(t == 'f' ? "invalid f value" : "invalid d value");
            v.text.assign(f.data(), f.size());
            break;
        // shortField cannot read this one, because the value may itself be a NUL: NUL NUL is the
        // character 0. CR LF NUL gives LF, and CR NUL gives a plain CR.
        case 'c': {
            // exactly one byte; an LF is stored as CR LF
            if (p == end)
                return more;
            char c = *p;
            // A CR at the end of the data is undecided until the byte after it is known.
            if (c == '\r') {
                if (p + 1 == end)
                    return more;
                if (p[1] == '\n') {
                    c = '\n';
                    ++p;
                }
            }
            ++p;
            if (p == end)
                return more;
            if (*p != '\0')
                return bad("c value longer than one byte");
            ++p;
            // The cast keeps bytes above 127 positive: 0xff becomes 255, not -1.
            v.integer = static_cast<unsigned char>(c);
            v.text.assign(1, c);
            break;
        }
        case 's':
            ZD_FIELD(rawField(p, end, v.text), "invalid s value");
            break;
        }
    }
#undef ZD_FIELD

    // CR and LF are tested one at a time, so a buffer that ends between them asks for more data
    // instead of reporting damage.
    if (p == end)
        return more;
    if (*p != '\r')
        return bad("missing end of record");
    if (p + 1 == end)
        return more;
    if (p[1] != '\n')
        return bad("missing end of record");
    return ParseResult{ParseStatus::Ok, size_t(p + 2 - data), nullptr};
}

std::string describe(const ReadError& e)
{
    return "record " + std::to_string(e.number) + " at byte " + std::to_string(e.offset) + ": " + e.reason;
}

Reader::Reader() : Reader(Options()) { }
Reader::Reader(Options options) : opt_(options)
{
    // A read of 0 bytes returns 0, which would look like the end of the file.
    if (opt_.readChunk == 0)
        opt_.readChunk = 1;
}
Reader::~Reader()
{
    close();
}

bool Reader::open(const std::string& path, std::string& error)
{
    close();
    // Standard input is duplicated, so that close() closes the copy and leaves the process's own
    // descriptor open.
    fd_ = path == "-" ? ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0) : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
        error = std::strerror(errno);
        return false;
    }
    struct stat st;
    const bool statOk = ::fstat(fd_, &st) == 0;
    // Opening a directory read-only succeeds, so it has to be refused here.
    if (statOk && S_ISDIR(st.st_mode)) {
        error = std::strerror(EISDIR);
        close();
        return false;
    }
    // Only a regular file can grow after a read has returned 0; on a pipe that 0 is the real end.
    follow_ = opt_.follow && statOk && S_ISREG(st.st_mode);
    ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
    buf_.assign(opt_.readChunk * 4, '\0');
    reset();
    return true;
}

void Reader::reset()
{
    // The descriptor is not moved here, so offsets count from where it stands; rewind() seeks
    // before calling this.
    tail_ = 0;
    base_ = pos_ = number_ = 0;
    mode_ = Mode::Normal;
    ioError_.clear();
}

void Reader::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    buf_.clear();
    buf_.shrink_to_fit();
}

uint64_t Reader::size() const
{
    struct stat st;
    if (fd_ >= 0 && ::fstat(fd_, &st) == 0)
        return uint64_t(st.st_size);
    return 0;
}

bool Reader::truncated() const
{
    struct stat st;
    // base_ + tail_ is the offset just past the last byte read. With base_ 1000 and tail_ 500, a
    // file that now has 1200 bytes has been cut.
    return follow_ && ::fstat(fd_, &st) == 0 && uint64_t(st.st_size) < base_ + tail_;
}

void Reader::rewind()
{
    if (fd_ < 0)
        return;
    // Fails on a pipe, for instance; buffer and position then stay as they were and the reason is
    // kept in ioError_.
    if (::lseek(fd_, 0, SEEK_SET) < 0) {
        ioError_ = std::strerror(errno);
        return;
    }
    reset();
}

size_t Reader::readMore()
{
    if (fd_ < 0 || !ioError_.empty())
        return 0;
    size_t head = size_t(pos_ - base_);
    // Unread bytes move to the front only when the next chunk would not fit. With chunks of 4096,
    // a buffer of 16384, tail_ 14000 and head 13000, 1000 bytes move and base_ advances by 13000.
    // Moving or resizing invalidates pointers into buf_, so callers compute theirs again after a
    // refill.
    if (tail_ + opt_.readChunk > buf_.size() && head > 0) {
        std::memmove(buf_.data(), buf_.data() + head, tail_ - head);
        tail_ -= head;
        base_ = pos_;
    }
    if (tail_ + opt_.readChunk > buf_.size())
        buf_.resize(tail_ + opt_.readChunk);
    ssize_t n;
    do {
        n = ::read(fd_, buf_.data() + tail_, opt_.readChunk);
    } while (n < 0 && errno == EINTR && !stopped());
    if (n < 0) {
        if (errno != EINTR)
            ioError_ = std::strerror(errno);
        return 0;
    }
    tail_ += size_t(n);
    return size_t(n);
}

bool Reader::refill()
{
    // True means the caller should loop again, either with new bytes or so that next() can report
    // the I/O error. False means no data for now, or a stop.
    return !stopped() && (readMore() > 0 || !ioError_.empty());
}

// Returns true when next() should go round its loop again, and false when status holds the answer
// for the caller.
bool Reader::resync(Record& rec, Status& status)
{
    // A record starts right after a line end (CR LF, or a stray LF).
    const size_t head = size_t(pos_ - base_);
    const char* data = buf_.data() + head;
    const size_t avail = tail_ - head;
    const char* lf = static_cast<const char*>(std::memchr(data, '\n', avail));
    if (!lf) {
        // Nothing before pos_ can start a record any more, so the bytes are dropped at once and a
        // long damaged stretch does not pile up in the buffer.
        pos_ += avail;
        if (refill())
            return true;
        status = follow_ && !stopped() ? Status::Pending : Status::End;
        if (status == Status::End)
            mode_ = Mode::Done;
        return false;
    }
    const size_t cand = size_t(lf - data) + 1;
    // An LF can also lie inside a text field, so a line end counts only if a whole record parses
    // after it. The result is not used: next() parses the record again and numbers it.
    ParseResult r = parseRecord(data + cand, avail - cand, rec);
    if (r.status == ParseStatus::Ok) {
        pos_ += cand;
        mode_ = Mode::Normal;
        return true;
    }
    if (r.status == ParseStatus::NeedMore && avail - cand < opt_.maxRecordBytes) {
        pos_ += cand - 1;  // rescan from this LF once more is read
        if (refill())
            return true;
        if (follow_ && !stopped()) {
            status = Status::Pending;
            return false;
        }
        // If the LF was the last byte, next() finds nothing left and returns End without an error.
        pos_ += 1;  // a cut record at the end: report it as such
        mode_ = Mode::Normal;
        return true;
    }
    pos_ += cand;
    return true;
}

Reader::Status Reader::next(Record& rec, ReadError& err)
{
    while (true) {
        if (mode_ == Mode::Done || stopped())
            return Status::End;
        if (!ioError_.empty()) {
            // Makes the error appear once; later calls return End.
            mode_ = Mode::Done;
            err = ReadError{ReadError::Kind::Io, number_ + 1, pos_, "read error: " + ioError_};
            return Status::Error;
        }
        if (mode_ == Mode::Resync) {
            Status status;
            if (resync(rec, status))
                continue;
            return status;
        }
        const size_t head = size_t(pos_ - base_);
        const char* data = buf_.data() + head;
        const size_t avail = tail_ - head;
        if (avail == 0) {
            if (refill())
                continue;
            if (follow_ && !stopped())
                return Status::Pending;
            mode_ = Mode::Done;
            return Status::End;
        }
        ParseResult r = parseRecord(data, avail, rec);
        if (r.status == ParseStatus::Ok) {
            rec.number = ++number_;
            rec.offset = pos_;
            pos_ += r.consumed;
            return Status::Record;
        }
        if (r.status == ParseStatus::NeedMore) {
            // The limit also bounds the buffer: an unfinished record that reaches maxRecordBytes
            // is treated as damaged instead of being read further.
            if (avail < opt_.maxRecordBytes) {
                if (refill())
                    continue;
                if (stopped())
                    return Status::End;
                // pos_ still points at the start of the record, so the next call parses it again
                // from there with whatever has been appended.
                if (follow_)
                    return Status::Pending;
                err = ReadError{ReadError::Kind::Truncated, ++number_, pos_, "record cut short at end of file"};
                pos_ += avail;
                mode_ = Mode::Done;
                return Status::Error;
            }
            r.reason = "record longer than the limit";
        }
        // A damaged stretch takes one number, however many records resync() then skips. pos_ is
        // left at its start, where the search begins.
        err = ReadError{ReadError::Kind::Damaged, ++number_, pos_, r.reason};
        mode_ = Mode::Resync;
        return Status::Error;
    }
}

}  // namespace zentrel::dump
