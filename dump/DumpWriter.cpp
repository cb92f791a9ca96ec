/*
 * Builds records in the stored layout from typed values. The value helpers set each Value's number
 * and text together; appendRecord() then writes the texts, not the numbers.
 */
#include "DumpWriter.h"

#include "DumpFormat.h"

#include <cstdlib>

namespace zentrel::dump {
namespace {

// The value fields of a test record: each value's stored text, as a string's bytes are written.
struct StoredValues {
    // A reference: the vector must outlive this object, as it does within the call in
    // appendRecord().
    const std::vector<Value>& values;
    void visitArguments(ValueFields& fields) const
    {
        for (const Value& v : values)
            fields.string(v.text);
    }
};

template <typename Integer> std::string integerText(Integer v)
{
    std::string text;
    appendInteger(text, v);
    return text;
}

std::string realText(double v)
{
    std::string text;
    appendReal(text, v);
    return text;
}

}  // namespace

void appendRecord(std::string& out, const Record& r)
{
    std::string record;
    // Encoded into a string of its own first, because appendStored() works on the finished record.
    encodeRecord(record, r.port, r.elapsed, std::string_view(r.sender), r.senderPort, r.address, r.types,
        StoredValues{r.values});
    appendStored(out, record.data(), record.size());
}

Value intValue(int32_t v)
{
    return Value{'i', v, 0, integerText(v)};
}
Value int64Value(int64_t v)
{
    return Value{'h', v, 0, integerText(v)};
}
Value floatValue(float v)
{
    // The number is read back from the text, so digits the text drops are missing from both.
    std::string t = realText(double(v));
    return Value{'f', 0, double(std::strtof(t.c_str(), nullptr)), t};
}
Value doubleValue(double v)
{
    std::string t = realText(v);
    return Value{'d', 0, std::strtod(t.c_str(), nullptr), t};
}
Value charValue(unsigned char c)
{
    // For c = 200 the integer is 200, while the text is the single byte 0xc8.
    return Value{'c', c, 0, std::string(1, char(c))};
}
Value stringValue(std::string s)
{
    return Value{'s', 0, 0, std::move(s)};
}

}  // namespace zentrel::dump
