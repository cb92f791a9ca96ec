#include "format.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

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
    for (const dump::Value& v : r.values) {
        out += ' ';
        if (v.tag == 's') {
            appendQuoted(out, v.text, '"');
        } else if (v.tag == 'c') {
            appendQuoted(out, v.text, '\'');
        } else {
            out += v.text;
        }
    }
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
    for (size_t k = 0; k < r.values.size(); ++k) {
        const dump::Value& v = r.values[k];
        if (k)
            out += ',';
        switch (v.tag) {
        case 'i':
        case 'h':
            out += v.text;
            break;
        case 'f':
        case 'd':
            appendJsonReal(out, v);
            break;
        case 'c':
            appendJsonString(out, v.text, true);
            break;
        default: {
            bool l1 = !isValidUtf8(v.text);
            if (l1)
                latin1.push_back(std::to_string(k));
            appendJsonString(out, v.text, l1);
        }
        }
    }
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
    for (const dump::Value& v : r.values) {
        out += ',';
        appendCsvField(out, v.text, v.tag == 's' || v.tag == 'c');
    }
    for (size_t k = r.values.size(); k < valueColumns; ++k)
        out += ',';
    out += "\r\n";
}

namespace {

// oscsendfile splits a line at spaces and stops reading a line at a tab or CR.
bool oscdumpToken(std::string_view s)
{
    return s.find_first_of(std::string_view(" \t\r\n\0", 5)) == std::string_view::npos;
}

// oscsendfile reads at most 1023 bytes of a line, its line feed included.
constexpr size_t oscsendfileLine = 1022;

}  // namespace

bool formatOscdump(std::string& out, const dump::Record& r, int64_t ms, OscdumpColumn& column)
{
    if (r.address.empty() || !oscdumpToken(r.address))
        return false;
    for (char t : r.types)
        if (!std::strchr("ihfdscTFNI", t))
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
    for (const dump::Value& v : r.values) {
        if ((v.tag == 's' || v.tag == 'c') && !oscdumpToken(v.text)) {
            out.resize(start);
            return false;
        }
        out += ' ';
        if (v.tag == 's')
            out += '"' + v.text + '"';
        else
            out += v.text;
    }
    if (out.size() - start > oscsendfileLine) {
        out.resize(start);
        return false;
    }
    out += '\n';
    if (typesAt)
        column.types = typesAt;
    return true;
}

void Stats::add(const dump::Record& r)
{
    ++messageCount;
    int64_t t = unwrap(r.port, r.elapsed);
    Port& p = ports[r.port];
    if (p.count == 0) {
        p.first = t;
        p.firstRaw = r.elapsed;
    } else if (t - p.last > p.maxGap) {
        p.maxGap = t - p.last;
        p.gapFromRaw = p.lastRaw;
    }
    p.last = t;
    p.lastRaw = r.elapsed;
    ++p.count;
    ++addresses[r.address];
}

void Stats::print(std::string& out) const
{
    std::vector<std::vector<std::string>> rows;
    for (const auto& [port, p] : ports) {
        char rate[32];
        int64_t span = p.last - p.first;
        std::snprintf(rate, sizeof rate, "%.2f", span > 0 ? double(p.count - 1) * 1000.0 / double(span) : 0.0);
        rows.push_back(
            {std::to_string(port), std::to_string(p.count), std::to_string(p.firstRaw), std::to_string(p.lastRaw), rate,
                std::to_string(p.maxGap), p.maxGap > 0 ? std::to_string(p.gapFromRaw) : std::string("-")});
    }
    appendTable(out, {"port", "messages", "first ms", "last ms", "rate/s", "max gap ms", "gap from ms"}, rows, 0);
    out += '\n';
    rows.clear();
    for (const auto& [address, count] : addresses) {
        std::string a;
        appendAddress(a, address);
        rows.push_back({a, std::to_string(count)});
    }
    appendTable(out, {"address", "messages"}, rows, 1);
}

}  // namespace zentrel::cat
