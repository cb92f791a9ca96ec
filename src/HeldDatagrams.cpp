#include "HeldDatagrams.h"

#include <algorithm>

namespace {
// Room per datagram besides its bytes: its head and the deque's share.
constexpr std::size_t headCost = sizeof(HeldDatagram) + 16;
}  // namespace

bool HeldDatagrams::add(ofxOsc::MemoryBudget& budget, const HeldDatagram& head, const std::string& records,
    const std::uint32_t* recordSizes, const unsigned char* payload, std::size_t payloadBytes, bool preTake)
{
    const std::size_t sizeCount = recordSizes ? head.records : 0;
    // The buffers may hold up to twice what is live before they are compacted: that is counted too.
    const std::size_t cost = 2 * (records.size() + payloadBytes + sizeCount * sizeof(std::uint32_t)) + headCost;
    if (preTake && budget.used() + cost > budget.limit() / 2)
        return false;
    if (!budget.reserve(cost))
        return false;
    source = &budget;
    // Compacted once the part already handed on is the larger.
    if (bytesStart > bytes.size() / 2) {
        bytes.erase(0, bytesStart);
        for (HeldDatagram& h : heads)
            h.offset -= bytesStart;
        bytesStart = 0;
    }
    if (sizesStart > sizes.size() / 2) {
        sizes.erase(sizes.begin(), sizes.begin() + static_cast<std::ptrdiff_t>(sizesStart));
        for (HeldDatagram& h : heads)
            if (h.hasSizes)
                h.sizesOffset -= sizesStart;
        sizesStart = 0;
    }
    try {
        reserveMapped(bytes, bytes.size() + records.size() + payloadBytes);
        HeldDatagram entry = head;
        entry.recordBytes = records.size();
        entry.payloadBytes = payloadBytes;
        entry.offset = bytes.size();
        entry.sizesOffset = sizes.size();
        entry.charged = cost;
        bytes.append(records);
        if (payloadBytes != 0)
            bytes.append(reinterpret_cast<const char*>(payload), payloadBytes);
        entry.hasSizes = sizeCount != 0;
        if (sizeCount != 0)
            sizes.insert(sizes.end(), recordSizes, recordSizes + sizeCount);
        heads.push_back(entry);
    } catch (...) {
        bytes.resize(
            heads.empty() ? bytesStart : heads.back().offset + heads.back().recordBytes + heads.back().payloadBytes);
        budget.release(cost);
        return false;
    }
    return true;
}

void HeldDatagrams::frontRecords(std::string& out) const
{
    const HeldDatagram& h = heads.front();
    out.assign(bytes, h.offset, h.recordBytes);
}

const unsigned char* HeldDatagrams::frontPayload() const
{
    const HeldDatagram& h = heads.front();
    return reinterpret_cast<const unsigned char*>(bytes.data() + h.offset + h.recordBytes);
}

void HeldDatagrams::popFront()
{
    HeldDatagram& h = heads.front();
    source->release(h.charged);
    bytesStart = h.offset + h.recordBytes + h.payloadBytes;
    if (h.hasSizes)
        sizesStart = h.sizesOffset + h.records;
    heads.pop_front();
    if (heads.empty()) {
        // Nothing held: the storage goes back once a burst is over.
        bytes.clear();
        sizes.clear();
        bytesStart = sizesStart = 0;
        if (bytes.capacity() > 65536)
            std::string().swap(bytes);
        if (sizes.capacity() > 16384)
            std::vector<std::uint32_t>().swap(sizes);
    }
}

void HeldDatagrams::clear()
{
    while (!heads.empty())
        popFront();
}
