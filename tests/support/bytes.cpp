/*
 * Builds byte strings for the tests: fixed patterns, a packet wrapped in a length or SLIP frame,
 * and randomly damaged datagrams. The functions share no state, and the randomness comes only from
 * the caller's generator, so a fixed seed repeats the damage.
 */
#include "test_support.h"

namespace testsupport {

std::string everyByte()
{
    std::string s;
    for (int b = 0; b < 256; ++b)
        s.push_back(char(b));
    return s;
}

std::string bytePattern(std::size_t n)
{
    std::string s(n, '\0');
    // As 131 is odd, any 256 bytes in a row are all different: 7, 138, 13 and so on.
    for (std::size_t i = 0; i < n; ++i)
        s[i] = char((i * 131 + 7) & 0xff);
    return s;
}

std::string lengthFramed(const std::string& packet)
{
    const auto n = static_cast<std::uint32_t>(packet.size());
    return std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)} + packet;
}

std::string slipFramed(const std::string& packet)
{
    std::string out(1, '\xC0');
    for (char c : packet) {
        if (c == '\xC0')
            out += "\xDB\xDC";
        else if (c == '\xDB')
            out += "\xDB\xDD";
        else
            out += c;
    }
    return out + '\xC0';
}

std::string mutatedDatagram(std::string d, std::mt19937& rng)
{
    const char interesting[] = {'#', ',', '[', ']', 'b', 's', 'i', 'h', 0, 4, 8, 16, char(0xff)};
    for (int k = 0, n = 1 + int(rng() % 3); k < n && !d.empty(); ++k) {
        const std::size_t at = rng() % d.size();
        switch (rng() % 4) {
        case 0:
            d[at] = char(rng());
            break;
        case 1:
            d[at] = interesting[rng() % sizeof interesting];
            break;
        case 2:
            // Cuts and inserts round down to a multiple of four, so 10 becomes 8. Below 4 nothing
            // is left, which ends the loop.
            d.resize(at & ~std::size_t(3));
            break;
        default:
            d.insert(at & ~std::size_t(3), std::string("\0\0\0\x08", 4));
        }
    }
    return d;
}

}  // namespace testsupport
