#include "OscAddressPattern.h"

namespace ofxOsc {
namespace {

// Index of the byte closing the bracket or brace opened at `open`, or npos.
std::size_t closing(std::string_view p, std::size_t open, char close)
{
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
    bool negate = !set.empty() && set[0] == '!';
    if (negate)
        set.remove_prefix(1);
    bool hit = false;
    for (std::size_t i = 0; i < set.size() && !hit; ++i) {
        unsigned char lo = static_cast<unsigned char>(set[i]);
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

bool match(std::string_view p, std::size_t pi, std::string_view a, std::size_t ai)
{
    while (pi < p.size()) {
        const char c = p[pi];
        if (c == '*') {
            while (pi < p.size() && p[pi] == '*')
                ++pi;
            for (std::size_t k = ai;; ++k) {
                if (match(p, pi, a, k))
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
                if (a.substr(ai, alt.size()) == alt && match(p, close + 1, a, ai + alt.size()))
                    return true;
                if (comma == std::string_view::npos)
                    return false;
                alts.remove_prefix(comma + 1);
            }
        }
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
    if (!validPattern(pattern))
        return false;
    return match(pattern, 0, address, 0);
}

}  // namespace ofxOsc
