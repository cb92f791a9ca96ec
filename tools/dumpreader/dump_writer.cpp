/*
 * Serialises records into the dump format and makes the values they carry. appendRecord ends each
 * field with a NUL and the record with CR LF, and it writes the text of a value, not its number.
 * The caller must therefore keep types and values in step.
 */
#include "dump_writer.h"

#include <cstdio>
#include <cstdlib>

namespace zentrel::dump {
namespace {

void field(std::string& out, const std::string& s)
{
    for (char c : s) {
        if (c == '\n')
            out.push_back('\r');
        out.push_back(c);
    }
    out.push_back('\0');
}

std::string realText(double v)
{
    char buf[40];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

}  // namespace

void appendRecord(std::string& out, const Record& r)
{
    field(out, std::to_string(r.port));
    field(out, std::to_string(r.elapsed));
    field(out, r.sender);
    field(out, std::to_string(r.senderPort));
    field(out, r.address);
    field(out, r.types);
    for (const Value& v : r.values)
        field(out, v.text);
    out.append("\r\n");
}

Value intValue(int32_t v)
{
    return Value{'i', v, 0, std::to_string(v)};
}
Value int64Value(int64_t v)
{
    return Value{'h', v, 0, std::to_string(v)};
}
Value floatValue(float v)
{
    std::string t = realText(double(v));
    // %g keeps six significant digits, so the number is read back from the text to agree with what
    // is stored: 0.1234567f becomes "0.123457" and real holds that float.
    return Value{'f', 0, double(std::strtof(t.c_str(), nullptr)), t};
}
Value doubleValue(double v)
{
    std::string t = realText(v);
    return Value{'d', 0, std::strtod(t.c_str(), nullptr), t};
}
Value charValue(unsigned char c)
{
    return Value{'c', c, 0, std::string(1, char(c))};
}
Value stringValue(std::string s)
{
    return Value{'s', 0, 0, std::move(s)};
}

}  // namespace zentrel::dump
