#include "RawDatagram.h"

#include <algorithm>
#include <limits>

namespace zentrel::dump {

void RawBatch::reserve(std::size_t datagramCount, std::size_t payloadByteCount)
{
    datagrams.reserve(datagramCount);
    bytes.reserve(payloadByteCount);
}

void RawBatch::append(RawDatagram meta, const void* payload, std::size_t size, std::size_t originalSize)
{
    constexpr std::size_t limit = std::numeric_limits<std::uint32_t>::max();
    size = std::min(size, limit);
    meta.offset = bytes.size();
    meta.size = static_cast<std::uint32_t>(size);
    meta.originalSize = static_cast<std::uint32_t>(std::min(std::max(originalSize, size), limit));
    const auto* p = static_cast<const unsigned char*>(payload);
    bytes.insert(bytes.end(), p, p + size);
    datagrams.push_back(meta);
}

void RawBatch::clear()
{
    datagrams.clear();
    bytes.clear();
}

void RawBatch::swap(RawBatch& other) noexcept
{
    datagrams.swap(other.datagrams);
    bytes.swap(other.bytes);
}

}  // namespace zentrel::dump
