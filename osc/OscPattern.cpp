/*
 * Compiles an address pattern into a list of parts and matches whole addresses against it.
 * compile() gathers plain characters into literals and gives *, ?, [] and {} parts of their own.
 * matches() starts the walk: walkFrom() steps through literals and byte sets directly, and at a
 * run or a list of alternatives asks matchFrom() whether the remaining parts fit from a candidate
 * position. matchFrom() calls walkFrom() again unless that state is already known to fail.
 */
#include "OscPattern.h"

#include <algorithm>
#include <cstdint>

namespace zentrel::oscwire {
namespace {

// Index of the byte closing the bracket or brace opened at `open`, or npos.
std::size_t closing(std::string_view p, std::size_t open, char close)
{
    // The first closing byte wins, so there is no nesting, and a '/' ends the search because a set
    // or list may not span two address segments: "[a/b]" counts as unterminated.
    for (std::size_t i = open + 1; i < p.size(); ++i) {
        if (p[i] == close)
            return i;
        if (p[i] == '/')
            return std::string_view::npos;
    }
    return std::string_view::npos;
}

// The bytes of [set]: single bytes and ranges a-z (either way round), all but them after a '!'.
std::bitset<256> byteSet(std::string_view set)
{
    // A lone "!" negates the empty set and so yields all bytes but '/', which is how compile()
    // builds '?'.
    const bool negate = !set.empty() && set[0] == '!';
    if (negate)
        set.remove_prefix(1);
    std::bitset<256> bytes;
    for (std::size_t i = 0; i < set.size(); ++i) {
        unsigned char lo = static_cast<unsigned char>(set[i]);
        unsigned char hi = lo;
        // A dash makes a range only with a byte on both sides: "a-" is the two bytes 'a' and '-',
        // while "z-a" is swapped into a-z.
        if (i + 2 < set.size() && set[i + 1] == '-') {
            hi = static_cast<unsigned char>(set[i + 2]);
            if (lo > hi)
                std::swap(lo, hi);
            i += 2;
        }
        // c is wider than a byte so that the loop can end when hi is 255.
        for (unsigned c = lo; c <= hi; ++c)
            bytes.set(c);
    }
    if (negate)
        bytes.flip();
    // Done last, since a negation or a range such as ".-0" would otherwise let '/' in.
    bytes.reset('/');
    return bytes;
}

}  // namespace

bool AddressPattern::compile(std::string_view p, AddressPattern& pattern, std::string* error)
{
    std::vector<Part> parts;
    auto literal = [&parts](char c) {
        if (parts.empty() || parts.back().kind != Part::Kind::literal)
            parts.emplace_back();
        parts.back().text += c;
    };
    for (std::size_t i = 0; i < p.size(); ++i) {
        const char c = p[i];
        if (c == '*') {
            // Adjacent stars collapse into one part; a second would match nothing more and only
            // add backtracking.
            if (parts.empty() || parts.back().kind != Part::Kind::anyRun)
                parts.push_back(Part{Part::Kind::anyRun, {}, {}, {}});
        } else if (c == '?') {
            parts.push_back(Part{Part::Kind::oneOf, {}, byteSet("!"), {}});
        } else if (c == '[' || c == '{') {
            const std::size_t end = closing(p, i, c == '[' ? ']' : '}');
            if (end == std::string_view::npos) {
                if (error)
                    *error = std::string("unterminated '") + c + "' at position " + std::to_string(i + 1);
                return false;
            }
            const std::string_view inside = p.substr(i + 1, end - i - 1);
            if (c == '[') {
                parts.push_back(Part{Part::Kind::oneOf, {}, byteSet(inside), {}});
            } else {
                Part alternatives{Part::Kind::alternatives, {}, {}, {}};
                // Empty pieces are kept: "ab,,c" gives "ab", "" and "c", and an empty list gives
                // one empty alternative. For the last piece comma is npos, and substr clamps the
                // oversized count to the end.
                for (std::size_t from = 0;;) {
                    const std::size_t comma = inside.find(',', from);
                    alternatives.alternatives.emplace_back(inside.substr(from, comma - from));
                    if (comma == std::string_view::npos)
                        break;
                    from = comma + 1;
                }
                parts.push_back(std::move(alternatives));
            }
            // The loop's own increment then steps past the closing byte.
            i = end;
        } else {
            literal(c);
        }
    }
    // Worked out before parts is moved away. The pattern is assigned only from here on, so a
    // failed compile leaves the old one intact.
    pattern.backtracks = std::any_of(parts.begin(), parts.end(),
        [](const Part& part) { return part.kind == Part::Kind::anyRun || part.kind == Part::Kind::alternatives; });
    pattern.parts = std::move(parts);
    pattern.source = std::string(p);
    return true;
}

bool AddressPattern::matchFrom(std::size_t k, std::string_view a, std::size_t at, std::uint64_t* failed) const
{
    // Backtracking over * and {,} reaches the same (part, position) state again and again;
    // failed remembers the states that did not match, so a pattern like "{,,}{,,}{,,}..."
    // costs the product of the lengths, not a power of them.
    std::size_t state = 0;
    if (failed) {
        // Numbers the pair uniquely, as at runs from 0 to a.size(): with a 4-byte address, part 2
        // at position 3 is 2 * 5 + 3 = 13.
        state = k * (a.size() + 1) + at;
        if (failed[state / 64] & (std::uint64_t(1) << (state % 64)))
            return false;
    }
    const bool hit = walkFrom(k, a, at, failed);
    // Only failures need remembering, because a hit ends the whole search.
    if (!hit && failed)
        failed[state / 64] |= std::uint64_t(1) << (state % 64);
    return hit;
}

bool AddressPattern::walkFrom(std::size_t k, std::string_view a, std::size_t at, std::uint64_t* failed) const
{
    for (; k < parts.size(); ++k) {
        const Part& part = parts[k];
        switch (part.kind) {
        case Part::Kind::literal:
            // at stays within a.size(), so compare() does not throw; an address with too little
            // left simply compares unequal.
            if (a.compare(at, part.text.size(), part.text) != 0)
                return false;
            at += part.text.size();
            break;
        case Part::Kind::oneOf:
            if (at == a.size() || !part.set.test(static_cast<unsigned char>(a[at])))
                return false;
            ++at;
            break;
        case Part::Kind::anyRun:
            for (std::size_t end = at;; ++end) {
                // Tries the shortest run first, the empty one included. The rest is tested before
                // the '/' check, so the next part may itself begin at that '/'.
                if (matchFrom(k + 1, a, end, failed))
                    return true;
                if (end == a.size() || a[end] == '/')
                    return false;
            }
        case Part::Kind::alternatives:
            for (const std::string& alt : part.alternatives)
                if (a.compare(at, alt.size(), alt) == 0 && matchFrom(k + 1, a, at + alt.size(), failed))
                    return true;
            return false;
        }
    }
    // The address must be used up too; a match of just its beginning does not count.
    return at == a.size();
}

bool AddressPattern::matches(std::string_view address) const
{
    if (!backtracks)
        return walkFrom(0, address, 0, nullptr);
    // Short addresses and patterns, the usual ones, keep their states on the stack.
    const std::size_t words = ((parts.size() + 1) * (address.size() + 1) + 63) / 64;
    std::uint64_t small[32] = {};
    std::vector<std::uint64_t> large;
    std::uint64_t* failed = small;
    if (words > 32) {
        large.assign(words, 0);
        failed = large.data();
    }
    return matchFrom(0, address, 0, failed);
}

}  // namespace zentrel::oscwire
