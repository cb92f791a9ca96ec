#pragma once
// The scan of an OSC string for its end and its length, a word (or an SSE2 vector) at a time;
// osc/'s reader's alone.

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zentrel::oscwire::detail {

// Where an OSC string ends and how long it is (scanString()); next 0: not terminated.
struct StringScan {
    std::size_t next = 0;
    std::size_t length = 0;
};

// The sizeof(Word) bytes from p in memory order, byte k in bits 8k to 8k + 7, widened to 64 bits.
template <typename Word> inline std::uint64_t loadBytes(const unsigned char* p)
{
    Word w;
    std::memcpy(&w, p, sizeof w);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    if constexpr (sizeof w == 8)
        w = __builtin_bswap64(w);
    else
        w = __builtin_bswap32(w);
#endif
    return w;
}

// 0x80 in each byte of w that is NUL, 0 in the others (no carries between bytes).
constexpr std::uint64_t nulBytes(std::uint64_t w)
{
    constexpr std::uint64_t low7 = 0x7F7F7F7F7F7F7F7Full;
    return ~(((w & low7) + low7) | w | low7);
}
// The index of the first flagged byte of a nonzero nulBytes() word.
inline std::size_t firstFlagged(std::uint64_t nul)
{
    return std::size_t(__builtin_ctzll(nul)) / 8;
}

#if defined(__SSE2__)
// Bit k set if byte k of the 16 from p is NUL.
inline unsigned nulBits(const unsigned char* p)
{
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    return unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_setzero_si128())));
}
#endif

// The OSC string at pos: the offset just past it, or 0 if it is not terminated before
// end, and its length up to the first NUL. oscpack's rule (FindStr4End): a string ends at
// a 4-byte group whose first (the first group only) or last byte is NUL; the other
// padding bytes may hold anything. One pass, sixteen or eight bytes at a time. end - pos is
// a multiple of 4. Inlined into each of the reader's calls, as a function of its own would
// not be.
[[gnu::always_inline]] inline StringScan scanString(const unsigned char* d, std::size_t pos, std::size_t end)
{
    if (pos >= end)
        return {};
    if (d[pos] == 0)
        return {pos + 4, 0};
    std::size_t length = SIZE_MAX;  // no NUL met yet
    std::size_t at = pos;
#if defined(__SSE2__)
    for (; end - at >= 16; at += 16) {
        const unsigned nul = nulBits(d + at);
        if (nul == 0)
            continue;
        if (length == SIZE_MAX)
            length = at - pos + std::size_t(__builtin_ctz(nul));
        if (const unsigned ends = nul & 0x8888u)
            return {at + std::size_t(__builtin_ctz(ends)) + 1, length};
    }
#endif
    for (; at < end; at += 8) {
        const std::uint64_t nul = end - at >= 8 ? nulBytes(loadBytes<std::uint64_t>(d + at))
                                                : nulBytes(loadBytes<std::uint32_t>(d + at)) & 0xFFFFFFFFu;
        if (nul == 0)
            continue;
        if (length == SIZE_MAX)
            length = at - pos + firstFlagged(nul);
        if (const std::uint64_t ends = nul & 0x8000000080000000u)
            return {at + firstFlagged(ends) + 1, length};
    }
    return {};
}

}  // namespace zentrel::oscwire::detail
