// printf "%g" (precision 6) of a double without printf: the six significant digits correctly
// rounded (ties to even, as printf and std::to_chars round), then the fixed or the exponent form
// with trailing zeros dropped. The digits come from one double product when its error cannot change
// them (every float's magnitude, most doubles'); else by exact integer arithmetic. Values whose
// scaling does not fit 128 bits (tiny and huge magnitudes, a double's long mantissa far from 1),
// and inf and NaN, go to std::to_chars, which writes the same text more slowly.
#include "DumpFormat.h"

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstring>

namespace zentrel::dump {
namespace {

using u128 = unsigned __int128;

constexpr int maxPower = 38;  // 10^38 < 2^128

constexpr u128 power10(int k)
{
    u128 p = 1;
    for (int i = 0; i < k; ++i)
        p *= 10;
    return p;
}

struct Powers {
    u128 of[maxPower + 1];
    constexpr Powers() : of()
    {
        for (int k = 0; k <= maxPower; ++k)
            of[k] = power10(k);
    }
};
constexpr Powers powers;

int bitLength(u128 v)
{
    const auto high = static_cast<std::uint64_t>(v >> 64);
    if (high != 0)
        return 128 - __builtin_clzll(high);
    const auto low = static_cast<std::uint64_t>(v);
    return low == 0 ? 0 : 64 - __builtin_clzll(low);
}

// round(m * 2^e * 10^k), ties to even, into digits; false when it does not fit the arithmetic.
bool scaledRound(std::uint64_t m, int e, int k, std::uint64_t& digits)
{
    if (k > maxPower || -k > maxPower)
        return false;
    u128 num = m;
    u128 den = 1;
    if (k >= 0) {
        if (bitLength(num) + bitLength(powers.of[k]) > 127)
            return false;
        num *= powers.of[k];
    } else {
        den = powers.of[-k];
    }
    if (e >= 0) {
        if (bitLength(num) + e > 127)
            return false;
        num <<= e;
    } else if (den == 1) {
        if (-e > 126)
            return false;
        const int s = -e;
        u128 q = num >> s;
        const u128 r = num & ((u128(1) << s) - 1);
        const u128 half = u128(1) << (s - 1);
        if (r > half || (r == half && (q & 1) != 0))
            ++q;
        digits = static_cast<std::uint64_t>(q);
        return q < u128(10000000);
    } else {
        if (bitLength(den) - e > 127)
            return false;
        den <<= -e;
    }
    if (den == 1) {
        digits = static_cast<std::uint64_t>(num);
        return num < u128(10000000);
    }
    u128 q = num / den;
    const u128 r = num - q * den;
    const u128 rest = den - r;
    if (r > rest || (r == rest && (q & 1) != 0))
        ++q;
    if (q >= u128(10000000))
        return false;
    digits = static_cast<std::uint64_t>(q);
    return true;
}

char* writeExponent(char* at, int x)
{
    at[0] = 'e';
    at[1] = x < 0 ? '-' : '+';
    unsigned u = static_cast<unsigned>(x < 0 ? -x : x);
    if (u >= 100) {
        at[2] = static_cast<char>('0' + u / 100);
        u %= 100;
        ++at;
    }
    std::memcpy(at + 2, detail::digitPairs.text + 2 * u, 2);
    return at + 4;
}

// Eight bytes as one word; the text is built in a register (a word loaded from smaller stores would
// wait for them).
constexpr bool littleEndian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

void store(char* at, std::uint64_t word)
{
    std::memcpy(at, &word, 8);
}

// The word's bytes from the nth on, moved to its start.
std::uint64_t from(std::uint64_t word, int n)
{
    return littleEndian ? word >> (8 * n) : word << (8 * n);
}

// 0 to 999 as three digits, then how many of them are left once trailing zeros go.
struct Triples {
    std::uint32_t of[1000];
    constexpr Triples() : of()
    {
        for (unsigned v = 0; v < 1000; ++v) {
            const unsigned kept = v == 0 ? 0 : v % 100 == 0 ? 1 : v % 10 == 0 ? 2 : 3;
            const unsigned text[4] = {'0' + v / 100, '0' + v / 10 % 10, '0' + v % 10, kept};
            for (int i = 0; i < 4; ++i)
                of[v] |= text[i] << (littleEndian ? 8 * i : 24 - 8 * i);
        }
    }
};
constexpr Triples triples;

// The six digits' text, then "00"; n: how many are left once trailing zeros go.
std::uint64_t sixChars(std::uint32_t digits, int& n)
{
    const std::uint32_t high = triples.of[digits / 1000], low = triples.of[digits % 1000];
    const std::uint32_t keptHigh = littleEndian ? high >> 24 : high & 0xFF;
    const std::uint32_t keptLow = littleEndian ? low >> 24 : low & 0xFF;
    n = static_cast<int>(keptLow != 0 ? 3 + keptLow : keptHigh);
    std::uint64_t word;
    if (littleEndian)
        word = (high & 0xFFFFFF) | std::uint64_t(low & 0xFFFFFF) << 24 | std::uint64_t(0x3030) << 48;
    else
        word = std::uint64_t(high & 0xFFFFFF00) << 32 | std::uint64_t(low & 0xFFFFFF00) << 8 | 0x3030;
    return word;
}

// The %g text of digits (six of them, the first not 0) times 10^(x-5). Stores whole words: bytes
// past the returned end, up to 16 from at, are scratch. The fixed form takes no branch on x.
char* writeGeneral(char* at, std::uint32_t digits, int x)
{
    int n;
    const std::uint64_t d = sixChars(digits, n);
    if (x < -4 || x >= 6) {
        store(at, d);
        at[1] = '.';
        store(at + 2, from(d, 1));
        return writeExponent(at + (n > 1 ? n + 1 : 1), x);
    }
    // Below 1: "0.", -x - 1 zeros, the digits. Else the first x + 1 digits, the point, the rest.
    const bool below = x < 0;
    std::uint64_t zeros;
    std::memcpy(&zeros, "00000000", 8);
    store(at, below ? zeros : d);
    at[below ? 1 : x + 1] = '.';
    store(at + (below ? 1 - x : x + 2), from(d, below ? 0 : x + 1));
    return at + (below ? 1 - x + n : n > x + 1 ? n + 1 : x + 1);
}

// The products and sums below round to double each time: no wider evaluation, no reordering.
#ifdef __FAST_MATH__
constexpr bool roundedDoubles = false;
#else
constexpr bool roundedDoubles = FLT_EVAL_METHOD == 0;
#endif

// 10^k for minTen <= k <= maxTen, each the nearest double (exact for 0 <= k <= 22): the scales that
// the six digits of every float need.
constexpr int minTen = -34;
constexpr int maxTen = 50;
constexpr double tens[] = {1e-34, 1e-33, 1e-32, 1e-31, 1e-30, 1e-29, 1e-28, 1e-27, 1e-26, 1e-25, 1e-24, 1e-23, 1e-22,
    1e-21, 1e-20, 1e-19, 1e-18, 1e-17, 1e-16, 1e-15, 1e-14, 1e-13, 1e-12, 1e-11, 1e-10, 1e-9, 1e-8, 1e-7, 1e-6, 1e-5,
    1e-4, 1e-3, 1e-2, 1e-1, 1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16,
    1e17, 1e18, 1e19, 1e20, 1e21, 1e22, 1e23, 1e24, 1e25, 1e26, 1e27, 1e28, 1e29, 1e30, 1e31, 1e32, 1e33, 1e34, 1e35,
    1e36, 1e37, 1e38, 1e39, 1e40, 1e41, 1e42, 1e43, 1e44, 1e45, 1e46, 1e47, 1e48, 1e49, 1e50};

// round(t) from s, the double product v * tens[k] for t = v * 10^k: tens[k] is within 2^-53 relative of
// 10^k and the product rounds by 2^-53 more, so below 2^24 s is within 2^-28 of t. False where that
// error could carry s across a half (a tie, or near one: the exact path decides).
bool roundedProduct(double s, std::uint32_t& digits)
{
    if (!(s < 0x1p24))
        return false;
    // s + 2^52 rounds s to an integer, held in the sum's low mantissa bits; s less it is exact.
    const double sum = s + 0x1p52;
    if (std::fabs(s - (sum - 0x1p52)) >= 0.5 - 0x1p-27)
        return false;
    std::uint64_t bits;
    std::memcpy(&bits, &sum, sizeof bits);
    digits = static_cast<std::uint32_t>(bits);
    return true;
}

// The six digits and decimal exponent of v (positive, 2^log2 <= v < 2^(log2+1)) from one product;
// false where the exact path has to decide.
bool sixDigitsNear(double v, int log2, std::uint32_t& digits, int& x)
{
    // floor(log2 * log10(2)): the decimal exponent or one less.
    const int low = (log2 * 78913) >> 18;
    const int k = 5 - low;
    if (k - 1 < minTen || k > maxTen)
        return false;
    // Both scales at once; s0 past 10^6 means the exponent one more (an s0 short of it by its error
    // has digits that round up to 10^6 all the same).
    const double s0 = v * tens[k - minTen];
    const double s1 = v * tens[k - 1 - minTen];
    const bool more = s0 >= 1e6;
    if (!roundedProduct(more ? s1 : s0, digits))
        return false;
    // 999999.5 <= s0 < 10^6: a tenth of it rounds to 100000.
    const bool carry = !more && digits == 1000000;
    x = low + (more || carry ? 1 : 0);
    digits = carry ? 100000 : digits;
    return digits >= 100000 && digits < 1000000;
}

// The six significant digits of m * 2^e and its decimal exponent; false when they cannot be had here.
bool sixDigits(std::uint64_t m, int e, std::uint64_t& digits, int& x)
{
    const int shift = __builtin_ctzll(m);
    m >>= shift;
    e += shift;
    const int log2 = e + 63 - __builtin_clzll(m);
    // floor(log2 * log10(2)): the decimal exponent or one less.
    x = (log2 * 78913) >> 18;
    if (!scaledRound(m, e, 5 - x, digits))
        return false;
    if (digits >= 1000000) {
        ++x;
        if (!scaledRound(m, e, 5 - x, digits))
            return false;
    } else if (digits < 100000) {
        --x;
        if (!scaledRound(m, e, 5 - x, digits))
            return false;
    }
    return digits >= 100000 && digits < 1000000;
}

// Zero, denormals, inf and NaN, and what sixDigitsNear leaves.
[[gnu::noinline]] char* writeExact(char* at, double value)
{
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    const int biased = static_cast<int>((bits >> 52) & 0x7FF);
    const std::uint64_t fraction = bits & ((std::uint64_t(1) << 52) - 1);
    const bool negative = (bits >> 63) != 0;
    if (biased == 0 && fraction == 0) {
        at[0] = '-';
        at[negative ? 1 : 0] = '0';
        return at + (negative ? 2 : 1);
    }
    if (biased != 0x7FF) {
        const std::uint64_t m = biased == 0 ? fraction : fraction | (std::uint64_t(1) << 52);
        const int e = biased == 0 ? -1074 : biased - 1075;
        std::uint64_t digits = 0;
        int x = 0;
        if (sixDigits(m, e, digits, x)) {
            at[0] = '-';
            return writeGeneral(at + (negative ? 1 : 0), static_cast<std::uint32_t>(digits), x);
        }
    }
    return std::to_chars(at, at + numberRoom, value, std::chars_format::general, 6).ptr;
}

}  // namespace

char* writeReal(char* at, double value)
{
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    const int biased = static_cast<int>((bits >> 52) & 0x7FF);
    std::uint32_t digits;
    int x;
    if (roundedDoubles && biased != 0 && biased != 0x7FF && sixDigitsNear(std::fabs(value), biased - 1023, digits, x)) {
        at[0] = '-';
        return writeGeneral(at + (bits >> 63), digits, x);
    }
    return writeExact(at, value);
}

}  // namespace zentrel::dump
