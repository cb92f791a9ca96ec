#pragma once
// OSC 1.0 address patterns: ? * [abc] [a-z] [!a-z] {foo,bar}, compiled once and matched
// against many addresses.
// Errors: compile() returns false with the reason; a pattern object holds only valid patterns.

#include <bitset>
#include <cstdint>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zentrel::oscwire {

class AddressPattern {
public:
    // False, with a reason, for an unterminated [ or { or a / inside them.
    static bool compile(std::string_view text, AddressPattern& pattern, std::string* error = nullptr);

    // True when the address matches. Wildcards never match '/', so both must have the
    // same number of parts.
    bool matches(std::string_view address) const;
    // The pattern as written; patterns of the same text are equal.
    const std::string& text() const { return source; }
    bool operator==(const AddressPattern& other) const { return source == other.source; }
    bool operator!=(const AddressPattern& other) const { return source != other.source; }

private:
    struct Part {
        enum class Kind { literal, oneOf, anyRun, alternatives } kind = Kind::literal;
        std::string text;                       // literal
        std::bitset<256> set;                   // oneOf: the bytes it takes ('/' never)
        std::vector<std::string> alternatives;  // alternatives
    };
    // From part on, at in address; failed, when given, marks the states known not to match.
    bool matchFrom(std::size_t part, std::string_view address, std::size_t at, std::uint64_t* failed) const;
    bool walkFrom(std::size_t part, std::string_view address, std::size_t at, std::uint64_t* failed) const;

    std::vector<Part> parts;
    std::string source;
    bool backtracks = false;  // a * or {,} part: matching may try a state more than once
};

}  // namespace zentrel::oscwire
