// parseRecord: one record of the stored layout, checked byte by byte.
#include "DumpReader.h"

#include "DumpFormat.h"
#include "OscTags.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace zentrel::dump {
namespace {

// More means the bytes so far are acceptable but the field is not finished; Bad means that no
// further data can mend it.
enum class Step { Ok, More, Bad };

inline bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Byte classes of the short fields, as function objects so they inline.
const auto digit = [](char c) { return isDigit(c); };
// A minus sign is let through at any position here; parseInt() then refuses text such as "1-2".
const auto signedDigit = [](char c) { return isDigit(c) || c == '-'; };
// Dotted decimal, "<any>", or an IPv6 sender's RFC 5952 text (lower-case hex, ':').
const auto senderChar = [](char c) {
    return isDigit(c) || c == '.' || c == '<' || c == '>' || c == 'n' || c == 'y' || c == ':' || (c >= 'a' && c <= 'f');
};
// Checks single characters only, so "e-e" passes here and is left for parseReal() to refuse.
const auto realChar = [](char c) {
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
const auto knownTag = [](char c) { return oscwire::isKnownTag(c); };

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
        // The NUL is tested first, so a field of exactly maxLen characters is accepted and one
        // more makes it Bad.
        if (size_t(q - p) >= maxLen || !ok(*q))
            return Step::Bad;
    }
}

// Appends [b, e) to out with every CR LF turned back into LF.
void decodeInto(std::string& out, const char* b, const char* e)
{
    // Records are reused, so text left from an earlier parse is dropped first.
    out.clear();
    while (b < e) {
        const char* cr = static_cast<const char*>(std::memchr(b, '\r', size_t(e - b)));
        if (!cr) {
            out.append(b, e);
            return;
        }
        out.append(b, cr);
        // Only a CR directly before LF is removed. Stored CR CR LF gives back CR LF: the first CR
        // is kept and the following pair becomes LF.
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
    // There is no length limit and no byte is refused, so this returns Ok or More, never Bad.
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
    // The whole text must be used up, and a value that does not fit T is refused rather than cut.
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

bool parseUnsigned(std::string_view s, uint32_t max, uint32_t& v)
{
    // Five digits can still be too large: 70000 fits uint32_t but fails against a max of 65535.
    return !s.empty() && s[0] != '-' && parseInt(s, v) && v <= max;
}

bool validSender(std::string_view s)
{
    if (s == "<any>")
        return true;
    if (s.find(':') != std::string_view::npos) {
        char text[INET6_ADDRSTRLEN];
        in6_addr address;
        // inet_pton() needs a terminated string and a string_view has no terminator, so the text
        // is copied with one byte kept for the NUL.
        if (s.size() >= sizeof text)
            return false;
        s.copy(text, s.size());
        text[s.size()] = '\0';
        return ::inet_pton(AF_INET6, text, &address) == 1;
    }
    int parts = 0;
    size_t i = 0;
    while (true) {
        size_t j = i;
        unsigned n = 0;
        // Stopping after three digits keeps n at 999 or less. In "1234" the fourth digit is then
        // found where a dot is required, and the address is refused.
        while (j < s.size() && isDigit(s[j]) && j - i < 3)
            n = n * 10 + unsigned(s[j++] - '0');
        if (j == i || n > 255)
            return false;
        ++parts;
        // The text may end only after a number, and only after the fourth one: "1.2.3" stops at
        // three parts, while "1.2.3.4." fails above because no digit follows the last dot.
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
    // An f value is parsed as float and then widened, so that it is rounded directly to float
    // precision and matches the number that was written from a float.
    if (single) {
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
    char tmp[48];
    // Empty text must be refused here: strtod() would consume nothing, and stop would equal the
    // end of an empty string, which counts as success below.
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
    // Range errors are not looked at, so "1e39" as an f value is accepted as infinity. Leftover
    // characters are still refused.
    return stop == tmp + s.size();
}

ParseResult bad(const char* why)
{
    // The pointer is stored, not the text, so callers pass string literals.
    return ParseResult{ParseStatus::Bad, 0, why};
}
ParseResult needMore()
{
    return ParseResult{ParseStatus::NeedMore, 0, nullptr};
}
// A part of a record that parsed; parseRecord fills in what it consumed.
ParseResult partDone()
{
    return ParseResult{ParseStatus::Ok, 0, nullptr};
}

// A macro because it has to return from the function that uses it; on Ok, execution continues
// after it with the field in place.
#define ZD_FIELD(call, why)                                                                                            \
    switch (call) {                                                                                                    \
    case Step::More:                                                                                                   \
        return needMore();                                                                                             \
    case Step::Bad:                                                                                                    \
        return bad(why);                                                                                               \
    case Step::Ok:                                                                                                     \
        break;                                                                                                         \
    }

// The six fixed fields: port, elapsed, sender, sender port, address, type tags.
ParseResult parseHead(const char*& p, const char* end, size_t size, Record& r)
{
    std::string_view f;
    ZD_FIELD(shortField(p, end, 5, digit, f), "invalid port field");
    if (!parseUnsigned(f, 65535, r.port))
        return bad("invalid port field");

    // Eleven characters hold the longest value, "-2147483648".
    ZD_FIELD(shortField(p, end, 11, signedDigit, f), "invalid elapsed field");
    if (!parseInt(f, r.elapsed))
        return bad("invalid elapsed field");

    ZD_FIELD(shortField(p, end, INET6_ADDRSTRLEN - 1, senderChar, f), "invalid sender address field");
    if (!validSender(f))
        return bad("invalid sender address field");
    // f points into the caller's data, so the text is copied to outlive it.
    r.sender.assign(f.data(), f.size());

    ZD_FIELD(shortField(p, end, 5, digit, f), "invalid sender port field");
    if (!parseUnsigned(f, 65535, r.senderPort))
        return bad("invalid sender port field");

    ZD_FIELD(rawField(p, end, r.address), "invalid address field");

    // Using the size of the data as the limit leaves the number of tags unbounded, and each byte
    // must be a known tag, since the tags decide how the rest is split into fields.
    ZD_FIELD(shortField(p, end, size, knownTag, f), "invalid type tags field");
    r.types.assign(f.data(), f.size());
    return partDone();
}

// A c value: exactly one byte; an LF is stored as CR LF.
ParseResult parseCharValue(const char*& p, const char* end, Value& v)
{
    // The byte is taken before a field end is looked for, because the value may itself be NUL: two
    // NULs in a row are the value 0 and its field end.
    if (p == end)
        return needMore();
    char c = *p;
    if (c == '\r') {
        // A CR at the end of the data may be a value of its own or the first half of a stored line
        // feed, so the next byte has to be awaited.
        if (p + 1 == end)
            return needMore();
        if (p[1] == '\n') {
            c = '\n';
            ++p;
        }
    }
    ++p;
    if (p == end)
        return needMore();
    if (*p != fieldEnd)
        return bad("c value longer than one byte");
    ++p;
    // Through unsigned char, byte 0xE9 gives 233 and not a negative number.
    v.integer = static_cast<unsigned char>(c);
    v.text.assign(1, c);
    return partDone();
}

// An integer field of at most digits characters (a sign included).
template <typename Integer>
ParseResult parseIntegerValue(const char*& p, const char* end, size_t digits, const char* why, Value& v)
{
    std::string_view f;
    Integer n;
    ZD_FIELD(shortField(p, end, digits, signedDigit, f), why);
    if (!parseInt(f, n))
        return bad(why);
    v.integer = n;
    // The text is kept beside the number exactly as it stood in the file, so "007" remains "007".
    v.text.assign(f.data(), f.size());
    return partDone();
}

ParseResult parseRealValue(const char*& p, const char* end, bool single, Value& v)
{
    std::string_view f;
    const char* why = single ? "invalid f value" : "invalid d value";
    // The limit of 40 characters stays below the 48-byte copy in parseReal(), so length never
    // makes its fallback fail here.
    ZD_FIELD(shortField(p, end, 40, realChar, f), why);
    if (!parseReal(f, single, v.real))
        return bad(why);
    v.text.assign(f.data(), f.size());
    return partDone();
}

ParseResult parseStringValue(const char*& p, const char* end, Value& v)
{
    ZD_FIELD(rawField(p, end, v.text), "invalid s value");
    return partDone();
}

// The value field of each argument that oscwire::tagHasValue() names, as its tag says.
struct ValueParser : oscwire::IgnoreArguments {
    // A reference, so each callback moves parseRecord()'s own position past the field it read. The
    // callbacks' arguments are ignored; only which one is called matters.
    const char*& p;
    const char* end;
    Value& v;
    ParseResult result;
    void int32(int32_t) { result = parseIntegerValue<int32_t>(p, end, 11, "invalid i value", v); }
    // Twenty characters hold "-9223372036854775808".
    void int64(int64_t) { result = parseIntegerValue<int64_t>(p, end, 20, "invalid h value", v); }
    void float32(float) { result = parseRealValue(p, end, true, v); }
    void float64(double) { result = parseRealValue(p, end, false, v); }
    void character(uint32_t) { result = parseCharValue(p, end, v); }
    void string(std::string_view) { result = parseStringValue(p, end, v); }
};

ParseResult parseValue(char t, const char*& p, const char* end, Value& v)
{
    // The Value may come from an earlier record, so the tag and both numbers are set afresh before
    // the field is parsed.
    v.tag = t;
    v.integer = 0;
    v.real = 0;
    oscwire::NoValues none;
    // The result starts as Ok, so a tag that calls none of these callbacks consumes nothing and
    // passes.
    ValueParser parser{{}, p, end, v, partDone()};
    oscwire::visitTag(t, none, parser);
    return parser.result;
}

#undef ZD_FIELD

// The record end as stored: CR LF.
ParseResult parseRecordEnd(const char* p, const char* end)
{
    // p is a copy here, so the caller's position does not move. A lone CR at the end of the data
    // asks for more instead of failing.
    for (char c : storedLineEnd) {
        if (p == end)
            return needMore();
        if (*p++ != c)
            return bad("missing end of record");
    }
    return partDone();
}

}  // namespace

// Fills r from the start of data and reports how many bytes the record took. On NeedMore no
// progress is kept: the caller passes the same record again from its first byte with more data
// behind it. r may be partly overwritten whenever the result is not Ok.
ParseResult parseRecord(const char* data, size_t size, Record& r)
{
    const char* p = data;
    const char* const end = data + size;
    ParseResult part = parseHead(p, end, size, r);
    if (part.status != ParseStatus::Ok)
        return part;

    size_t count = 0;
    for (char t : r.types)
        count += oscwire::tagHasValue(t);
    // Sized once before parsing, so surplus values of an earlier record disappear and the
    // remaining ones can reuse their storage.
    r.values.resize(count);
    size_t k = 0;
    for (char t : r.types) {
        if (!oscwire::tagHasValue(t))
            continue;
        part = parseValue(t, p, end, r.values[k++]);
        if (part.status != ParseStatus::Ok)
            return part;
    }

    part = parseRecordEnd(p, end);
    if (part.status != ParseStatus::Ok)
        return part;
    return ParseResult{ParseStatus::Ok, size_t(p - data) + storedLineEnd.size(), nullptr};
}

}  // namespace zentrel::dump
