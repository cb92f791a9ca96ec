// Typed records of a zentrel dump file.
#pragma once

#include <cstdint>
#include <string>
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

}  // namespace zentrel::dump
