/*
 * Turns dump records into text lines, oscdump lines, CSV pieces and aligned tables, appending to a
 * string the caller owns. For the text and oscdump lines, visitValues walks a record's stored
 * values and hands each one to a visitor, which writes the recorded text rather than a number
 * formatted again. An oscdump line has its values built in a scratch buffer first, so a message
 * that cannot be sent leaves the output untouched. OscdumpColumn carries state from one oscdump
 * line to the next, so those lines must be made in output order.
 */
#include "format.h"

#include <cstdio>
#include <vector>

#include "EndpointText.h"
#include "OscTags.h"
#include "text_escape.h"

namespace zentrel::cat {

using oscdecode::appendAddress;
using oscdecode::appendQuoted;

bool oscdumpToken(std::string_view s)
{
    // The length 5 is given because the set ends in a NUL: without it the string_view would stop
    // there and a NUL in s would go unnoticed.
    return s.find_first_of(std::string_view(" \t\r\n\0", 5)) == std::string_view::npos;
}

namespace {

// oscsendfile reads at most 1023 bytes of a line, its line feed included.
constexpr size_t oscsendfileLine = 1022;

// The value fields of a record, each written by what its tag is (oscwire::visitTag);
// each visitor also has the value's text as stored.
template <typename Visitor> void visitValues(const dump::Record& r, Visitor& visitor)
{
    for (size_t k = 0; k < r.values.size(); ++k) {
        const dump::Value& v = r.values[k];
        dump::ValueSource source(v);
        // at() comes before visitTag because the visitor's members read the value through the
        // pointer that at() sets.
        visitor.at(k, v);
        oscwire::visitTag(v.tag, source, visitor);
    }
}

struct StoredValue : TagValue {
    // Needs an earlier at(): value is null until then. The reference is to the record's own
    // string, so it lasts only as long as the record.
    const std::string& text() const { return value->text; }
};

// The numbers as stored, each after a space: in the text lines and in the oscdump ones alike.
struct StoredNumbers : StoredValue {
    // A reference: the string given to the constructor must outlive the visitor.
    std::string& out;
    explicit StoredNumbers(std::string& out) : out(out) { }
    // The decoded number passed to the members below is ignored, so the digits come out exactly as
    // the dump has them.
    void number() { out += ' ' + text(); }
    void int32(int32_t) { number(); }
    void int64(int64_t) { number(); }
    void float32(float) { number(); }
    void float64(double) { number(); }
};

struct TextValues : StoredNumbers {
    using StoredNumbers::StoredNumbers;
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
struct OscdumpValues : StoredNumbers {
    using StoredNumbers::StoredNumbers;
    // Once false it stays false for the rest of the record. Writing into the buffer goes on, and
    // formatOscdump drops the result.
    bool sendable = true;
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
    // quoteEmpty lets a caller tell an empty string, written as "", from a field that has no
    // value.
    bool quote = (quoteEmpty && s.empty()) || s.find_first_of(",\"\r\n") != std::string_view::npos;
    if (!quote) {
        out.append(s);
        return;
    }
    out.push_back('"');
    for (char c : s) {
        // A quote inside a quoted field is doubled: a"b becomes "a""b".
        if (c == '"')
            out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
}

void appendTable(std::string& out, const std::vector<std::string>& header,
    const std::vector<std::vector<std::string>>& rows, size_t leftColumns)
{
    // There is one width per header cell, so no row may have more cells than the header; a shorter
    // row is fine.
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
            // The subtraction cannot wrap below zero, as the width is the maximum over the header
            // and all rows, this cell included.
            std::string pad(width[c] - cells[c].size(), ' ');
            l += c < leftColumns ? cells[c] + pad : pad + cells[c];
        }
        // Padding after a left-aligned last cell, or an empty one, would leave spaces at the end
        // of the line.
        while (!l.empty() && l.back() == ' ')
            l.pop_back();
        out += l;
        out += '\n';
    };
    line(header);
    for (const auto& row : rows)
        line(row);
}

void appendStatsTables(std::string& out, const std::vector<std::string>& portHeader,
    const std::vector<std::vector<std::string>>& portRows, const AddressCounts& addresses)
{
    appendTable(out, portHeader, portRows, 0);
    out += '\n';
    std::vector<std::vector<std::string>> rows;
    for (const auto& [address, count] : addresses) {
        std::string a;
        // The address is escaped before its width is measured, so the columns fit the text that is
        // printed.
        appendAddress(a, address);
        rows.push_back({a, std::to_string(count)});
    }
    appendTable(out, {"address", "messages"}, rows, 1);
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
    // Without arguments the separating space is left out too, so the line does not end in a space.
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

bool appendOscdumpLine(std::string& out, uint64_t timeTag, std::string_view address, std::string_view types,
    std::string_view values, OscdumpColumn& column)
{
    if (address.empty() || !oscdumpToken(address))
        return false;
    char stamp[32];
    const int stampSize
        = std::snprintf(stamp, sizeof stamp, "%08x.%08x", unsigned(timeTag >> 32), unsigned(timeTag & 0xffffffffu));
    // The stamp has 17 characters. After a line with /joint and types, column.types is 17 + 2 + 6
    // = 25, so a line without types gets 25 - 17 = 8 spaces and its stamp ends at column 25. With
    // column.types still 0 there is no padding.
    const size_t pad = types.empty() && column.types > size_t(stampSize) ? column.types - size_t(stampSize) : 0;
    // Counts the whole line but its line feed, padding included, and is checked before anything is
    // appended: on false both out and column are as they were.
    const size_t size
        = pad + size_t(stampSize) + 1 + address.size() + (types.empty() ? 0 : 1 + types.size()) + values.size();
    if (size > oscsendfileLine)
        return false;
    out.append(pad, ' ');
    out += stamp;
    out += ' ';
    out += address;
    if (!types.empty()) {
        out += ' ';
        // The offset from the start of the line of the first tag. A line without types leaves
        // column.types alone, so several in a row are padded alike.
        column.types = pad + size_t(stampSize) + 2 + address.size();
        out += types;
    }
    out += values;
    out += '\n';
    return true;
}

bool formatOscdump(std::string& out, const dump::Record& r, int64_t ms, OscdumpColumn& column)
{
    // oscsendfile sends the tags with a value in the dump and those without bytes, not arrays.
    for (char t : r.types)
        if (!oscwire::tagHasValue(t) && oscwire::typeTag(t).size != oscwire::Size::none)
            return false;
    // A negative time would turn into a huge unsigned one, so it is written as zero.
    const uint64_t t = ms < 0 ? 0 : uint64_t(ms);
    // Seconds go in the upper 32 bits, the fraction in units of 2^-32 s in the lower. 1248 ms
    // gives 1 and 248 * 2^32 / 1000, cut to 1065151889: 00000001.3f7ced91. The remainder is below
    // 1000, so the fraction never reaches the upper half.
    const uint64_t timeTag = (t / 1000) << 32 | (t % 1000) * (1ull << 32) / 1000;
    // Kept between calls so that its memory is reused, one per thread; it must be cleared first,
    // as it still holds the previous record's values.
    static thread_local std::string line;
    line.clear();
    OscdumpValues values(line);
    visitValues(r, values);
    // sendable is tested first, so a refused value never reaches out or column.
    return values.sendable && appendOscdumpLine(out, timeTag, r.address, r.types, line, column);
}

}  // namespace zentrel::cat
