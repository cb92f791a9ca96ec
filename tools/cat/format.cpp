#include "format.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "OscTags.h"
#include "text_escape.h"

namespace zentrel::cat {

using oscdecode::appendAddress;
using oscdecode::appendQuoted;
using oscdecode::isValidUtf8;

namespace {

const char hexDigits[] = "0123456789abcdef";

void appendJsonString(std::string& out, std::string_view s, bool latin1)
{
    out.push_back('"');
    for (char ch : s) {
        unsigned char b = static_cast<unsigned char>(ch);
        switch (b) {
        case '"':
            out += "\\\"";
            continue;
        case '\\':
            out += "\\\\";
            continue;
        case '\n':
            out += "\\n";
            continue;
        case '\r':
            out += "\\r";
            continue;
        case '\t':
            out += "\\t";
            continue;
        case '\b':
            out += "\\b";
            continue;
        case '\f':
            out += "\\f";
            continue;
        default:
            break;
        }
        if (b < 0x20 || (latin1 && b >= 0x80)) {
            out += "\\u00";
            out.push_back(hexDigits[b >> 4]);
            out.push_back(hexDigits[b & 15]);
        } else {
            out.push_back(ch);
        }
    }
    out.push_back('"');
}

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

void appendJsonReal(std::string& out, const dump::Value& v)
{
    if (!std::isfinite(v.real)) {
        appendJsonString(out, v.text, !isValidUtf8(v.text));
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

// oscsendfile splits a line at spaces and stops reading a line at a tab or CR.
bool oscdumpToken(std::string_view s)
{
    return s.find_first_of(std::string_view(" \t\r\n\0", 5)) == std::string_view::npos;
}

// oscsendfile reads at most 1023 bytes of a line, its line feed included.
constexpr size_t oscsendfileLine = 1022;

// The value fields of a record, each written by what its tag is (oscwire::visitTag);
// each visitor also has the value's text as stored.
template <typename Visitor> void visitValues(const dump::Record& r, Visitor& visitor)
{
    for (size_t k = 0; k < r.values.size(); ++k) {
        const dump::Value& v = r.values[k];
        dump::ValueSource source(v);
        visitor.at(k, v);
        oscwire::visitTag(v.tag, source, visitor);
    }
}

struct StoredValue : oscwire::IgnoreArguments {
    const dump::Value* value = nullptr;
    size_t index = 0;
    void at(size_t k, const dump::Value& v)
    {
        index = k;
        value = &v;
    }
    const std::string& text() const { return value->text; }
};

struct TextValues : StoredValue {
    std::string& out;
    explicit TextValues(std::string& out) : out(out) { }
    void number() { out += ' ' + text(); }
    void int32(int32_t) { number(); }
    void int64(int64_t) { number(); }
    void float32(float) { number(); }
    void float64(double) { number(); }
    void character(uint32_t)
    {
        out += ' ';
        appendQuoted(out, text(), '\'');
    }
    void string(std::string_view)
    {
        out += ' ';
        appendQuoted(out, text(), '"');
    }
};

struct JsonValues : StoredValue {
    std::string& out;
    std::vector<std::string>& latin1;  // the indices of the values written as Latin-1
    JsonValues(std::string& out, std::vector<std::string>& latin1) : out(out), latin1(latin1) { }
    void next()
    {
        if (index)
            out += ',';
    }
    void int32(int32_t)
    {
        next();
        out += text();
    }
    void int64(int64_t) { int32(0); }
    void float32(float)
    {
        next();
        appendJsonReal(out, *value);
    }
    void float64(double) { float32(0); }
    void character(uint32_t)
    {
        next();
        appendJsonString(out, text(), true);
    }
    void string(std::string_view)
    {
        next();
        const bool l1 = !isValidUtf8(text());
        if (l1)
            latin1.push_back(std::to_string(index));
        appendJsonString(out, text(), l1);
    }
};

// Text fields are quoted when empty, so that they stay apart from a missing value.
struct CsvValues : StoredValue {
    std::string& out;
    explicit CsvValues(std::string& out) : out(out) { }
    void field(bool quoteEmpty)
    {
        out += ',';
        appendCsvField(out, text(), quoteEmpty);
    }
    void int32(int32_t) { field(false); }
    void int64(int64_t) { field(false); }
    void float32(float) { field(false); }
    void float64(double) { field(false); }
    void character(uint32_t) { field(true); }
    void string(std::string_view) { field(true); }
};

// oscsendfile reads s in double quotes and c as its byte, the numbers as written.
struct OscdumpValues : StoredValue {
    std::string& out;
    bool sendable = true;
    explicit OscdumpValues(std::string& out) : out(out) { }
    void number() { out += ' ' + text(); }
    void int32(int32_t) { number(); }
    void int64(int64_t) { number(); }
    void float32(float) { number(); }
    void float64(double) { number(); }
    void character(uint32_t)
    {
        sendable = sendable && oscdumpToken(text());
        number();
    }
    void string(std::string_view)
    {
        sendable = sendable && oscdumpToken(text());
        out += " \"" + text() + '"';
    }
};

}  // namespace

void appendCsvField(std::string& out, std::string_view s, bool quoteEmpty)
{
    bool quote = (quoteEmpty && s.empty()) || s.find_first_of(",\"\r\n") != std::string_view::npos;
    if (!quote) {
        out.append(s);
        return;
    }
    out.push_back('"');
    for (char c : s) {
        if (c == '"')
            out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
}

void appendTable(std::string& out, const std::vector<std::string>& header,
    const std::vector<std::vector<std::string>>& rows, size_t leftColumns)
{
    std::vector<size_t> width(header.size());
    for (size_t c = 0; c < header.size(); ++c)
        width[c] = header[c].size();
    for (const auto& row : rows)
        for (size_t c = 0; c < row.size(); ++c)
            width[c] = std::max(width[c], row[c].size());
    auto line = [&](const std::vector<std::string>& cells) {
        std::string l;
        for (size_t c = 0; c < cells.size(); ++c) {
            if (c)
                l += "  ";
            std::string pad(width[c] - cells[c].size(), ' ');
            l += c < leftColumns ? cells[c] + pad : pad + cells[c];
        }
        while (!l.empty() && l.back() == ' ')
            l.pop_back();
        out += l;
        out += '\n';
    };
    line(header);
    for (const auto& row : rows)
        line(row);
}

void formatText(std::string& out, const dump::Record& r)
{
    out += std::to_string(r.port);
    out += ' ';
    out += std::to_string(r.elapsed);
    out += ' ';
    out += r.sender;
    out += ':';
    out += std::to_string(r.senderPort);
    out += ' ';
    appendAddress(out, r.address);
    if (!r.types.empty()) {
        out += ' ';
        out += r.types;
    }
    TextValues values(out);
    visitValues(r, values);
}

void formatJson(std::string& out, const dump::Record& r)
{
    std::vector<std::string> latin1;
    out += "{\"port\":";
    out += std::to_string(r.port);
    out += ",\"elapsed\":";
    out += std::to_string(r.elapsed);
    out += ",\"sender\":";
    appendJsonString(out, r.sender, false);
    out += ",\"sender_port\":";
    out += std::to_string(r.senderPort);
    out += ",\"address\":";
    bool addrLatin1 = !isValidUtf8(r.address);
    if (addrLatin1)
        latin1.push_back("\"address\"");
    appendJsonString(out, r.address, addrLatin1);
    out += ",\"types\":";
    appendJsonString(out, r.types, false);
    out += ",\"values\":[";
    JsonValues values(out, latin1);
    visitValues(r, values);
    out += ']';
    if (!latin1.empty()) {
        out += ",\"latin1\":[";
        for (size_t k = 0; k < latin1.size(); ++k) {
            if (k)
                out += ',';
            out += latin1[k];
        }
        out += ']';
    }
    out += '}';
}

void appendCsvHeader(std::string& out, std::string_view columns, size_t valueColumns)
{
    out += columns;
    for (size_t k = 1; k <= valueColumns; ++k)
        out += ",value" + std::to_string(k);
    out += "\r\n";
}

void formatCsvHeader(std::string& out, size_t valueColumns)
{
    appendCsvHeader(out, "port,elapsed,sender,sender_port,address,types", valueColumns);
}

void formatCsv(std::string& out, const dump::Record& r, size_t valueColumns)
{
    out += std::to_string(r.port);
    out += ',';
    out += std::to_string(r.elapsed);
    out += ',';
    out += r.sender;
    out += ',';
    out += std::to_string(r.senderPort);
    out += ',';
    appendCsvField(out, r.address, true);
    out += ',';
    out += r.types;
    CsvValues values(out);
    visitValues(r, values);
    for (size_t k = r.values.size(); k < valueColumns; ++k)
        out += ',';
    out += "\r\n";
}

bool formatOscdump(std::string& out, const dump::Record& r, int64_t ms, OscdumpColumn& column)
{
    if (r.address.empty() || !oscdumpToken(r.address))
        return false;
    // oscsendfile sends the tags with a value in the dump and those without bytes, not arrays.
    for (char t : r.types)
        if (!oscwire::tagHasValue(t) && oscwire::typeTag(t).size != oscwire::Size::none)
            return false;
    const size_t start = out.size();
    const uint64_t t = ms < 0 ? 0 : uint64_t(ms);
    char stamp[32];
    const int stampSize = std::snprintf(
        stamp, sizeof stamp, "%08x.%08x", unsigned(t / 1000), unsigned((t % 1000) * (1ull << 32) / 1000));
    if (r.types.empty() && column.types > size_t(stampSize))
        out.append(column.types - size_t(stampSize), ' ');
    out += stamp;
    out += ' ';
    out += r.address;
    size_t typesAt = 0;
    if (!r.types.empty()) {
        out += ' ';
        typesAt = out.size() - start;
        out += r.types;
    }
    OscdumpValues values(out);
    visitValues(r, values);
    if (!values.sendable || out.size() - start > oscsendfileLine) {
        out.resize(start);
        return false;
    }
    out += '\n';
    if (typesAt)
        column.types = typesAt;
    return true;
}

}  // namespace zentrel::cat
