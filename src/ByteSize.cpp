/*
 * Converts byte counts from and to text with binary units. Parsing tests for overflow before each
 * step that could wrap, and writes the result only once everything has passed.
 */
#include "ByteSize.h"

#include <limits>

bool parseByteSize(const std::string& text, std::uint64_t& bytes)
{
    std::size_t digits = 0;
    std::uint64_t value = 0;
    constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    for (; digits < text.size() && text[digits] >= '0' && text[digits] <= '9'; ++digits) {
        const unsigned digit = static_cast<unsigned>(text[digits] - '0');
        // Same as value * 10 + digit > most, without computing a sum that could wrap.
        if (value > (most - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    // Only one character may follow the digits, so "64KB" ends here.
    if (digits == 0 || value == 0 || text.size() > digits + 1)
        return false;
    int shift = 0;
    if (digits < text.size()) {
        switch (text[digits]) {
        case 'K':
        case 'k':
            shift = 10;
            break;
        case 'M':
        case 'm':
            shift = 20;
            break;
        case 'G':
        case 'g':
            shift = 30;
            break;
        default:
            return false;
        }
    }
    // The shift binds tighter than the comparison: with G the largest value is most >> 30.
    if (value > most >> shift)
        return false;
    bytes = value << shift;
    return true;
}

std::string byteSizeText(std::uint64_t bytes)
{
    static const char* const units[] = {"GiB", "MiB", "KiB"};
    for (int i = 0; i < 3; ++i) {
        const int shift = 30 - 10 * i;
        // Zero is a multiple of every unit, so it is kept out and reads "0 bytes".
        if (bytes != 0 && bytes % (std::uint64_t{1} << shift) == 0)
            return std::to_string(bytes >> shift) + " " + units[i];
    }
    return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}
