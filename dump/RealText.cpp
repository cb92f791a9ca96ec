// printf "%g" (precision 6) of a double without printf: the six significant digits by exact
// integer arithmetic, correctly rounded (ties to even, as printf and std::to_chars round),
// then the fixed or the exponent form with trailing zeros dropped. Values whose scaling does not
// fit 128 bits (tiny and huge magnitudes, a double's long mantissa far from 1), and inf and NaN,
// go to std::to_chars, which writes the same text more slowly.
#include "DumpFormat.h"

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
    *at++ = 'e';
    *at++ = x < 0 ? '-' : '+';
    unsigned u = static_cast<unsigned>(x < 0 ? -x : x);
    if (u >= 100)
        *at++ = static_cast<char>('0' + u / 100);
    *at++ = static_cast<char>('0' + u / 10 % 10);
    *at++ = static_cast<char>('0' + u % 10);
    return at;
}

// The %g text of digits (six of them, the first not 0) times 10^(x-5).
char* writeGeneral(char* at, std::uint64_t digits, int x)
{
    char d[6];
    for (int i = 5; i >= 0; --i) {
        d[i] = static_cast<char>('0' + digits % 10);
        digits /= 10;
    }
    int n = 6;
    while (n > 1 && d[n - 1] == '0')
        --n;
    if (x < -4 || x >= 6) {
        *at++ = d[0];
        if (n > 1) {
            *at++ = '.';
            std::memcpy(at, d + 1, static_cast<std::size_t>(n - 1));
            at += n - 1;
        }
        return writeExponent(at, x);
    }
    if (x >= 0) {
        std::memcpy(at, d, static_cast<std::size_t>(x + 1));
        at += x + 1;
        if (n > x + 1) {
            *at++ = '.';
            std::memcpy(at, d + x + 1, static_cast<std::size_t>(n - x - 1));
            at += n - x - 1;
        }
        return at;
    }
    *at++ = '0';
    *at++ = '.';
    for (int i = 0; i < -x - 1; ++i)
        *at++ = '0';
    std::memcpy(at, d, static_cast<std::size_t>(n));
    return at + n;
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

}  // namespace

char* writeReal(char* at, double value)
{
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    const int biased = static_cast<int>((bits >> 52) & 0x7FF);
    const std::uint64_t fraction = bits & ((std::uint64_t(1) << 52) - 1);
    const bool negative = (bits >> 63) != 0;
    if (biased == 0 && fraction == 0) {
        if (negative)
            *at++ = '-';
        *at++ = '0';
        return at;
    }
    std::uint64_t digits = 0;
    int x = 0;
    if (biased != 0x7FF) {
        const std::uint64_t m = biased == 0 ? fraction : fraction | (std::uint64_t(1) << 52);
        const int e = biased == 0 ? -1074 : biased - 1075;
        if (sixDigits(m, e, digits, x)) {
            if (negative)
                *at++ = '-';
            return writeGeneral(at, digits, x);
        }
    }
    return std::to_chars(at, at + numberRoom, value, std::chars_format::general, 6).ptr;
}

}  // namespace zentrel::dump
