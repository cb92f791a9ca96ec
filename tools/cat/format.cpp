#include "format.h"

#include <cstdio>
#include <vector>

#include "EndpointText.h"
#include "OscTags.h"
#include "text_escape.h"

namespace zentrel::cat {

using oscdecode::appendAddress;
using oscdecode::appendQuoted;

namespace {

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
    dump::appendEndpoint(out, r.sender, r.senderPort);
    out += ' ';
    appendAddress(out, r.address);
    if (!r.types.empty()) {
        out += ' ';
        out += r.types;
    }
    TextValues values(out);
    visitValues(r, values);
}

void appendCsvHeader(std::string& out, std::string_view columns, size_t valueColumns)
{
    out += columns;
    for (size_t k = 1; k <= valueColumns; ++k)
        out += ",value" + std::to_string(k);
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
