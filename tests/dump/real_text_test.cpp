// writeReal against snprintf "%g": random bit patterns of floats and doubles, and the values at and
// next to the edges where six-digit rounding, the exponent or the choice of form changes.
#include "DumpFormat.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

using namespace zentrel::dump;

namespace {

using Values = std::vector<double>;

double fromBits(std::uint64_t bits)
{
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

float floatFromBits(std::uint32_t bits)
{
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// v, and the doubles and floats up to `steps` apart from it either way.
void around(Values& out, double v, int steps)
{
    out.push_back(v);
    double down = v, up = v;
    const auto f = static_cast<float>(v);
    float fdown = f, fup = f;
    out.push_back(f);
    for (int i = 0; i < steps; ++i) {
        down = std::nextafter(down, -HUGE_VAL);
        up = std::nextafter(up, HUGE_VAL);
        fdown = std::nextafter(fdown, -HUGE_VALF);
        fup = std::nextafter(fup, HUGE_VALF);
        for (double n : {down, up, double(fdown), double(fup)})
            out.push_back(n);
    }
}

// The double nearest to n * 10^x.
double decimal(long long n, int x)
{
    const std::string text = std::to_string(n) + 'e' + std::to_string(x);
    return std::strtod(text.c_str(), nullptr);
}

// Values that a six-digit rounding lands exactly half-way on: (2n + 1) / 2 * 10^-k, for k > 0 only where
// it has a short binary fraction (q / 2^(k+1) with q odd), for k <= 0 as a product that stays exact.
void exactTies(Values& out, std::mt19937_64& rng)
{
    for (int k = 1; k <= 8; ++k) {
        long long five = 1;
        for (int i = 0; i < k; ++i)
            five *= 5;
        // 2n + 1 = q * 5^k with 100000 <= n <= 999999
        const long long first = (200001 / five + 1) | 1, last = (1999999 / five - 1) | 1;
        std::uniform_int_distribution<long long> odd(first / 2, last / 2);
        for (long long q : {first, last, 2 * odd(rng) + 1, 2 * odd(rng) + 1, 2 * odd(rng) + 1, 2 * odd(rng) + 1})
            around(out, std::ldexp(double(q), -(k + 1)), 2);
    }
    std::uniform_int_distribution<long long> six(100000, 999999);
    for (int k = 0; k >= -13; --k)
        for (long long n : {100000LL, 999999LL, six(rng), six(rng), six(rng), six(rng) | 1, six(rng) & ~1LL})
            around(out, (2 * n + 1) * std::pow(10.0, -k) / 2, 2);
}

// The nearest doubles to d.ddddd5 * 10^x: no ties in binary, but nearer to one than a double product's
// error; the edge between two six-digit results, 9.999995 among them (the exponent steps up).
void nearTies(Values& out, std::mt19937_64& rng)
{
    std::uniform_int_distribution<long long> six(100000, 999999);
    for (int x = -330; x <= 310; x += x >= -50 && x <= 50 ? 1 : 7)
        for (long long n : {100000LL, 999999LL, 999998LL, six(rng), six(rng), six(rng)})
            around(out, decimal(n * 10 + 5, x - 6), 2);
}

void powersOfTen(Values& out, std::mt19937_64&)
{
    for (int x = -323; x <= 308; ++x)
        around(out, decimal(1, x), 3);
}

// Where the form changes between fixed and exponent, and the values rounding onto those edges.
void formEdges(Values& out, std::mt19937_64&)
{
    for (double v : {1e-5, 1e-4, 1e5, 1e6, 9.999995e-6, 9.999995e-5, 99999.95, 999999.5, 9999995.0, 0.0001234565})
        around(out, v, 4);
}

void specials(Values& out, std::mt19937_64&)
{
    using D = std::numeric_limits<double>;
    using F = std::numeric_limits<float>;
    out.insert(out.end(),
        {0.0, -0.0, D::infinity(), D::quiet_NaN(), -D::quiet_NaN(), D::denorm_min(), D::min() - D::denorm_min(),
            D::min(), D::max(), F::denorm_min(), F::min(), F::max(), 1234.5f, 0.000123f, 0.707f, 1.0 / 3});
}

void randomFloats(Values& out, std::mt19937_64& rng)
{
    for (int i = 0; i < 150000; ++i)
        out.push_back(floatFromBits(static_cast<std::uint32_t>(rng())));
}

void randomDoubles(Values& out, std::mt19937_64& rng)
{
    for (int i = 0; i < 100000; ++i)
        out.push_back(fromBits(rng()));
}

// Full 53-bit mantissas at the magnitudes that float-like data has, where the fast product applies.
void commonDoubles(Values& out, std::mt19937_64& rng)
{
    std::uniform_int_distribution<int> exponent(-130, 130);
    for (int i = 0; i < 100000; ++i)
        out.push_back(std::ldexp(double(rng() >> 11) + 0x1p52, exponent(rng) - 52));
}

std::string printfG(double v)
{
    char text[64];
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

TEST(RealText, EveryKindOfValueIsPrintfGeneral)
{
    const struct {
        const char* name;
        std::function<void(Values&, std::mt19937_64&)> make;
    } kinds[] = {{"exact tie", exactTies}, {"near tie", nearTies}, {"power of ten", powersOfTen},
        {"form edge", formEdges}, {"special", specials}, {"random float", randomFloats},
        {"random double", randomDoubles}, {"common double", commonDoubles}};
    std::mt19937_64 rng(20261221);
    for (const auto& kind : kinds) {
        Values values;
        kind.make(values, rng);
        int failures = 0;
        for (double v : values) {
            for (double signed_ : {v, -v}) {
                char text[numberRoom];  // exactly the room callers give: a store past it is an overflow
                const std::string got(text, writeReal(text, signed_));
                const std::string want = printfG(signed_);
                if (got != want && ++failures <= 5)
                    ADD_FAILURE() << kind.name << ' ' << std::hexfloat << signed_ << ": \"" << got << "\" for \""
                                  << want << '"';
            }
        }
        EXPECT_EQ(failures, 0) << kind.name << " (" << values.size() << " values)";
    }
}

}  // namespace
