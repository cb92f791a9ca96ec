// The JSON Lines and CSV forms of a dump record, in the message schema shared with raw captures.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "OscTags.h"
#include "format.h"
#include "osc_decoder.h"
#include "text_escape.h"

namespace zentrel::cat {

using oscdecode::appendJsonMessageHead;
using oscdecode::appendJsonString;
using oscdecode::appendJsonText;

namespace {

// JSON number grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool isJsonNumber(std::string_view s)
{
    size_t i = 0, n = s.size();
    auto digits = [&] {
        size_t b = i;
        while (i < n && s[i] >= '0' && s[i] <= '9')
            ++i;
        return i > b;
    };
    if (i < n && s[i] == '-')
        ++i;
    if (i < n && s[i] == '0') {
        ++i;
    } else if (!digits()) {
        return false;
    }
    if (i < n && s[i] == '.') {
        ++i;
        if (!digits())
            return false;
    }
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < n && (s[i] == '+' || s[i] == '-'))
            ++i;
        if (!digits())
            return false;
    }
    return i == n;
}

// A finite real as recorded, with a "." or an exponent; a non-finite one as the decoder
// writes the same value ("inf", "-inf", "nan", "nan(0x...)").
void appendJsonReal(std::string& out, const dump::Value& v)
{
    if (!std::isfinite(v.real)) {
        std::string text;
        if (v.tag == 'f')
            oscdecode::appendReal(text, float(v.real));
        else
            oscdecode::appendReal(text, v.real);
        appendJsonString(out, text);
    } else if (isJsonNumber(v.text)) {
        // keep reals apart from integers, and -0 negative, for typed decoders
        out += v.text;
        if (v.text.find_first_of(".eE") == std::string::npos)
            out += ".0";
    } else {
        char buf[40];
        std::snprintf(buf, sizeof buf, "%.17g", v.real);
        out += buf;
        if (!std::strpbrk(buf, ".eE"))
            out += ".0";
    }
}

// One entry per tag; [ ] as nested arrays; the tags whose value the dump drops as null, their
// positions in the type tags kept in lost.
struct JsonArgs : TagValue {
    std::string& out;
    std::vector<size_t> lost;
    bool first = true;  // no comma right after an opening bracket
    explicit JsonArgs(std::string& out) : out(out) { }
    std::string& next()
    {
        if (!first)
            out += ',';
        first = false;
        return out;
    }
    void lose()
    {
        next() += "null";
        lost.push_back(index);
    }
    void int32(int32_t) { next() += std::to_string(value->integer); }
    void int64(int64_t) { int32(0); }
    void float32(float) { appendJsonReal(next(), *value); }
    void float64(double) { float32(0); }
    void character(uint32_t) { next() += "{\"char\":" + std::to_string(value->integer & 0xff) + '}'; }
    void string(std::string_view) { appendJsonText(next(), value->text); }
    void symbol(std::string_view) { lose(); }
    void blob(std::string_view) { lose(); }
    void timeTag(uint64_t) { lose(); }
    void rgba(uint32_t) { lose(); }
    void midi(uint32_t) { lose(); }
    void unknown() { lose(); }
    void boolean(bool v) { next() += v ? "true" : "false"; }
    void nil() { next() += "null"; }
    void infinitum() { next() += "{\"infinitum\":true}"; }
    void arrayOpen()
    {
        next() += '[';
        first = true;
        ++depth;
    }
    void arrayClose()
    {
        if (!depth)
            return;  // a stray ]: no array to close
        out += ']';
        first = false;
        --depth;
    }
    size_t depth = 0;
};

// One field per tag but [ ]; the tags whose value the dump drops as an empty field. Text
// fields are quoted when empty, so that they stay apart from a missing value.
struct CsvArgs : TagValue {
    std::string& out;
    size_t count = 0;
    explicit CsvArgs(std::string& out) : out(out) { }
    std::string& next()
    {
        ++count;
        out += ',';
        return out;
    }
    void stored(bool quoteEmpty) { appendCsvField(next(), value->text, quoteEmpty); }
    void int32(int32_t) { stored(false); }
    void int64(int64_t) { stored(false); }
    void float32(float) { stored(false); }
    void float64(double) { stored(false); }
    void character(uint32_t) { stored(true); }
    void string(std::string_view) { stored(true); }
    void symbol(std::string_view) { next(); }
    void blob(std::string_view) { next(); }
    void timeTag(uint64_t) { next(); }
    void rgba(uint32_t) { next(); }
    void midi(uint32_t) { next(); }
    void unknown() { next(); }
    void boolean(bool v) { next() += v ? "true" : "false"; }
    void nil() { next() += "nil"; }
    void infinitum() { next() += "inf"; }
};

}  // namespace

void formatJson(std::string& out, const dump::Record& r)
{
    out += "{\"elapsed\":";
    out += std::to_string(r.elapsed);
    out += ",\"port\":";
    out += std::to_string(r.port);
    out += ",\"sender\":";
    appendJsonString(out, r.sender);
    out += ",\"sender_port\":";
    out += std::to_string(r.senderPort);
    out += ',';
    appendJsonMessageHead(out, r.address, r.types);
    JsonArgs args(out);
    visitTags(r, args);
    for (; args.depth; --args.depth)
        out += ']';
    out += ']';
    if (!args.lost.empty()) {
        out += ",\"lost\":[";
        for (size_t k = 0; k < args.lost.size(); ++k) {
            if (k)
                out += ',';
            out += std::to_string(args.lost[k]);
        }
        out += ']';
    }
    out += '}';
}

void formatCsvHeader(std::string& out, size_t valueColumns)
{
    appendCsvHeader(out, csvColumns, valueColumns);
}

size_t formatCsv(std::string& out, const dump::Record& r, size_t valueColumns)
{
    out += ',';
    out += std::to_string(r.elapsed);
    out += ',';
    out += std::to_string(r.port);
    out += ',';
    out += r.sender;
    out += ',';
    out += std::to_string(r.senderPort);
    out += ",,";
    appendCsvField(out, r.address, true);
    out += ',';
    out += r.types;
    CsvArgs args(out);
    visitTags(r, args);
    for (size_t k = args.count; k < valueColumns; ++k)
        out += ',';
    out += "\r\n";
    return args.count;
}

}  // namespace zentrel::cat
