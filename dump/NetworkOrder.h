#pragma once
// Big-endian fields of synthesised and captured packet headers: one home for the byte order.

#include <cstdint>

namespace zentrel::dump {

inline void put16(unsigned char* p, std::uint32_t v)
{
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}

inline void put32(unsigned char* p, std::uint32_t v)
{
    put16(p, v >> 16);
    put16(p + 2, v);
}

inline std::uint32_t get16(const unsigned char* p)
{
    return (std::uint32_t(p[0]) << 8) | p[1];
}

inline std::uint32_t get32(const unsigned char* p)
{
    return (get16(p) << 16) | get16(p + 2);
}

}  // namespace zentrel::dump
