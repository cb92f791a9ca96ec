/*
 * Matches an address against a pattern by walking both from left to right. The pattern is checked
 * for unclosed brackets first, because the walk relies on finding every closing one. Plain
 * characters, ? and sets consume one byte each in a loop, while * and {} try their possibilities
 * by calling match for the rest of the pattern. For those patterns a bit table set up by
 * matchAddress records the positions that have already failed.
 */
#include "OscAddressPattern.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace ofxOsc {
namespace {

// Index of the byte closing the bracket or brace opened at `open`, or npos.
std::size_t closing(std::string_view p, std::size_t open, char close)
{
    // The first closing character wins, so brackets do not nest.
    for (std::size_t i = open + 1; i < p.size(); ++i) {
        if (p[i] == close)
            return i;
        if (p[i] == '/')
            return std::string_view::npos;
    }
    return std::string_view::npos;
}

bool inSet(std::string_view set, unsigned char c)
{
    // An empty set matches nothing, and "!" alone matches any character.
    bool negate = !set.empty() && set[0] == '!';
    if (negate)
        set.remove_prefix(1);
    bool hit = false;
    for (std::size_t i = 0; i < set.size() && !hit; ++i) {
        unsigned char lo = static_cast<unsigned char>(set[i]);
        // A '-' counts as a range only with a character on both sides: in "a-" it stands for
        // itself. "z-a" is read as "a-z".
        if (i + 2 < set.size() && set[i + 1] == '-') {
            unsigned char hi = static_cast<unsigned char>(set[i + 2]);
            if (lo > hi)
                std::swap(lo, hi);
            hit = c >= lo && c <= hi;
            i += 2;
        } else {
            hit = c == lo;
        }
    }
    return hit != negate;
}

// Backtracking over * and {,} alternatives reaches the same (pi, ai) state again and
// again; `failed` remembers the states that did not match, so a pattern like
// "{,,}{,,}{,,}..." costs the product of the lengths, not a power of them.
struct Matcher {
    std::string_view p;
    std::string_view a;
    std::uint64_t* failed;  // one bit per state; null: the pattern never backtracks

    bool match(std::size_t pi, std::size_t ai);
    bool walk(std::size_t pi, std::size_t ai);
};

bool Matcher::match(std::size_t pi, std::size_t ai)
{
    if (!failed)
        return walk(pi, ai);
    // A row has a.size() + 1 columns because ai may stand at the end. With a 4-byte address, pi 2
    // and ai 3 give state 13.
    const std::size_t state = pi * (a.size() + 1) + ai;
    const std::uint64_t bit = std::uint64_t(1) << (state % 64);
    if (failed[state / 64] & bit)
        return false;
    const bool hit = walk(pi, ai);
    if (!hit)
        failed[state / 64] |= bit;
    return hit;
}

bool Matcher::walk(std::size_t pi, std::size_t ai)
{
    while (pi < p.size()) {
        const char c = p[pi];
        if (c == '*') {
            while (pi < p.size() && p[pi] == '*')
                ++pi;
            // The rest is tried before the stop test, so * may match nothing, and what follows it
            // may begin at the '/' or at the end of the address.
            for (std::size_t k = ai;; ++k) {
                if (match(pi, k))
                    return true;
                if (k == a.size() || a[k] == '/')
                    return false;
            }
        }
        if (c == '{') {
            std::size_t close = closing(p, pi, '}');
            std::string_view alts = p.substr(pi + 1, close - pi - 1);
            while (true) {
                std::size_t comma = alts.find(',');
                std::string_view alt = alts.substr(0, comma);
                // An empty alternative matches without consuming anything. An alternative longer
                // than what is left of the address compares unequal.
                if (a.substr(ai, alt.size()) == alt && match(close + 1, ai + alt.size()))
                    return true;
                if (comma == std::string_view::npos)
                    return false;
                alts.remove_prefix(comma + 1);
            }
        }
        // This test comes after * and {}, which can still match when the address is used up; what
        // follows needs a byte.
        if (ai == a.size())
            return false;
        if (c == '?') {
            if (a[ai] == '/')
                return false;
            ++pi;
        } else if (c == '[') {
            std::size_t close = closing(p, pi, ']');
            if (a[ai] == '/' || !inSet(p.substr(pi + 1, close - pi - 1), static_cast<unsigned char>(a[ai])))
                return false;
            pi = close + 1;
        } else {
            if (a[ai] != c)
                return false;
            ++pi;
        }
        ++ai;
    }
    return ai == a.size();
}

}  // namespace

bool validPattern(std::string_view p, std::string* error)
{
    for (std::size_t i = 0; i < p.size(); ++i) {
        if (p[i] != '[' && p[i] != '{')
            continue;
        const char close = p[i] == '[' ? ']' : '}';
        std::size_t end = closing(p, i, close);
        if (end == std::string_view::npos) {
            // Positions count from 1: "/a[b" reports position 3.
            if (error)
                *error = std::string("unterminated '") + p[i] + "' at position " + std::to_string(i + 1);
            return false;
        }
        i = end;
    }
    return true;
}

bool matchAddress(std::string_view pattern, std::string_view address)
{
    // Without this check closing could return npos in walk, and close + 1 would wrap to the start
    // of the pattern.
    if (!validPattern(pattern))
        return false;
    Matcher matcher{pattern, address, nullptr};
    if (std::none_of(pattern.begin(), pattern.end(), [](char c) { return c == '*' || c == '{'; }))
        return matcher.match(0, 0);
    // Short addresses and patterns, the usual ones, keep their states on the stack.
    const std::size_t words = ((pattern.size() + 1) * (address.size() + 1) + 63) / 64;
    // Room for 2048 states. A 20-byte pattern and a 40-byte address have 21 * 41 = 861 states,
    // which take 14 words.
    std::uint64_t small[32];
    std::vector<std::uint64_t> large;
    if (words <= 32) {
        std::fill(small, small + words, 0);
        matcher.failed = small;
    } else {
        large.assign(words, 0);
        matcher.failed = large.data();
    }
    return matcher.match(0, 0);
}

}  // namespace ofxOsc
