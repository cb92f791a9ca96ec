// Encodes records in the dump file layout (test files, load generation).
#pragma once

#include <string>

#include "DumpRecord.h"

namespace zentrel::dump {

// Appends the stored form of r (encodeRecord, then appendStored): its fields each followed by NUL, then LF,
// with every LF written as CR LF. Uses Value::text of each value.
void appendRecord(std::string& out, const Record& r);

// Value helpers that fill both the typed member and the stored text.
Value intValue(int32_t v);
Value int64Value(int64_t v);
Value floatValue(float v);
Value doubleValue(double v);
Value charValue(unsigned char c);
Value stringValue(std::string s);

}  // namespace zentrel::dump
