/*
 * Keeps payloads back to back in one buffer and their metadata in another, tied together by offset
 * and size. growthBound and growFor share one growth rule, so a caller can learn what an append
 * would allocate before making room for it.
 */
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
    // An offset, unlike a pointer, stays right when a later insert reallocates bytes.
    meta.offset = bytes.size();
    meta.size = static_cast<std::uint32_t>(size);
    meta.originalSize = static_cast<std::uint32_t>(std::min(std::max(originalSize, size), limit));
    const auto* p = static_cast<const unsigned char*>(payload);
    // Payload first, entry last: if push_back throws, the new bytes lie unlisted at the end, where
    // truncate(count()) drops them.
    bytes.insert(bytes.end(), p, p + size);
    datagrams.push_back(meta);
}

void RawBatch::clear()
{
    datagrams.clear();
    bytes.clear();
}

void RawBatch::truncate(std::size_t count)
{
    if (count > datagrams.size())
        return;
    // Also the payload of an append that stopped before its datagram was listed.
    bytes.resize(count == 0 ? 0 : datagrams[count - 1].offset + datagrams[count - 1].size);
    datagrams.resize(count);
}

std::size_t RawBatch::storageBytes() const
{
    return datagrams.capacity() * sizeof(RawDatagram) + bytes.capacity();
}

namespace {
// Room a full buffer grows to: twice its size, or its size and what is added.
std::size_t grownRoom(std::size_t size, std::size_t capacity, std::size_t added)
{
    // With size 100 and capacity 120, adding 20 fits and gives 0, adding 30 gives max(200, 130) =
    // 200, and adding 150 gives 250.
    return size + added > capacity ? std::max(2 * size, size + added) : 0;
}
}  // namespace

std::size_t RawBatch::growthBound(std::size_t size) const
{
    // Counts whole new buffers, not the difference: while a vector reallocates, its old and new
    // storage exist together.
    return grownRoom(datagrams.size(), datagrams.capacity(), 1) * sizeof(RawDatagram)
        + grownRoom(bytes.size(), bytes.capacity(), size);
}

void RawBatch::growFor(std::size_t size)
{
    if (std::size_t room = grownRoom(datagrams.size(), datagrams.capacity(), 1))
        datagrams.reserve(room);
    if (std::size_t room = grownRoom(bytes.size(), bytes.capacity(), size))
        bytes.reserve(room);
}

void RawBatch::swap(RawBatch& other) noexcept
{
    datagrams.swap(other.datagrams);
    bytes.swap(other.bytes);
}

}  // namespace zentrel::dump
