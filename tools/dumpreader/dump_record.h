// Typed records of a zentrel dump file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

// Tags whose value is stored in the dump.
inline bool tagHasValue(char t)
{
    return t == 'i' || t == 'h' || t == 'f' || t == 'd' || t == 'c' || t == 's';
}

// Tags an OSC 1.0 message can carry (plus the common extensions).
inline bool isKnownTag(char t)
{
    switch (t) {
    case 'i':
    case 'h':
    case 'f':
    case 'd':
    case 'c':
    case 's':
    case 'S':
    case 'b':
    case 'T':
    case 'F':
    case 'N':
    case 'I':
    case 't':
    case 'r':
    case 'm':
    case '[':
    case ']':
        return true;
    default:
        return false;
    }
}

// Tags whose value the recorder drops; such a message cannot be replayed as is.
inline bool tagValueLost(char t)
{
    return t == 'S' || t == 'b' || t == 't' || t == 'r' || t == 'm';
}

}  // namespace zentrel::dump
