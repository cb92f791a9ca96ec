// Typed records of a zentrel dump file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "OscTags.h"

namespace zentrel::dump {

// One recorded argument. Only the tags i h f d c s store a value field.
struct Value {
    char tag = 0;
    int64_t integer = 0;  // i, h; c as its byte 0..255
    double real = 0;      // f (exact float value), d
    std::string text;     // the field as stored: digits, %g text, the c byte, the s bytes
};

struct Record {
    uint32_t port = 0;
    int32_t elapsed = 0;  // ms since the port's recorder started
    std::string sender;   // dotted quad or "<any>"
    uint32_t senderPort = 0;
    std::string address;  // raw bytes, LF restored
    std::string types;    // tag characters after the comma
    std::vector<Value> values;

    uint64_t number = 0;  // 1-based record number within its file
    uint64_t offset = 0;  // byte offset of the record within its file
};

// A recorded value as the argument of its tag, for oscwire::visitTag(). The tags the dump
// keeps no value of read as empty, zero, and a time tag as 1 (immediately).
class ValueSource {
public:
    explicit ValueSource(const Value& v) : v(v) { }
    int32_t int32() const { return int32_t(v.integer); }
    int64_t int64() const { return v.integer; }
    float float32() const { return float(v.real); }
    double float64() const { return v.real; }
    // The byte as a (signed) char widened to 32 bits, as oscpack sends a char.
    uint32_t character() const { return uint32_t(int32_t(char(v.integer))); }
    std::string_view string() const { return v.text.c_str(); }  // up to a NUL, as OSC strings end
    std::string_view symbol() const { return {}; }
    std::string_view blob() const { return {}; }
    uint64_t timeTag() const { return 1; }
    uint32_t rgba() const { return 0; }
    uint32_t midi() const { return 0; }

private:
    const Value& v;
};

}  // namespace zentrel::dump
