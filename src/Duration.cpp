/*
 * Takes digits and at most one suffix letter, and sets seconds only after every check has passed.
 */
#include "Duration.h"

bool parseDuration(const std::string& text, std::uint64_t& seconds)
{
    constexpr std::uint64_t most = 0xFFFFFFFFu;
    std::size_t digits = 0;
    std::uint64_t value = 0;
    for (; digits < text.size() && text[digits] >= '0' && text[digits] <= '9'; ++digits) {
        value = value * 10 + static_cast<unsigned>(text[digits] - '0');
        // Checked at each digit, so value cannot overflow however long the text is.
        if (value > most)
            return false;
    }
    if (digits == 0 || value == 0 || text.size() > digits + 1)
        return false;
    std::uint64_t unit = 1;
    if (digits < text.size()) {
        switch (text[digits]) {
        case 's':
        case 'S':
            break;
        case 'm':
        case 'M':
            unit = 60;
            break;
        case 'h':
        case 'H':
            unit = 3600;
            break;
        default:
            return false;
        }
    }
    // Dividing avoids an overflowing product: for hours the limit is 1193046, so 1193047h is
    // refused.
    if (value > most / unit)
        return false;
    seconds = value * unit;
    return true;
}
