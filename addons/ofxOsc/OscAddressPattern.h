// OSC 1.0 address pattern matching: ? * [abc] [a-z] [!a-z] {foo,bar}.
#pragma once

#include <string>
#include <cstddef>
#include <string_view>

namespace ofxOsc {

// False, with a reason, for an unterminated [ or { or a / inside them.
bool validPattern(std::string_view pattern, std::string* error = nullptr);

// True when the address matches the pattern. Wildcards never match '/', so
// both must have the same number of parts.
bool matchAddress(std::string_view pattern, std::string_view address);

}  // namespace ofxOsc
