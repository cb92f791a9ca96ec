#include "HeldDatagrams.h"

#include <algorithm>

namespace {
// Room per datagram besides its bytes: its head and the deque's share.
constexpr std::size_t headCost = sizeof(HeldDatagram) + 16;
// Storage larger than this goes as soon as nothing is held: a burst's, not a steady flow's.
constexpr std::size_t largestKept = ScratchPool::largestKept;
}  // namespace

bool HeldDatagrams::add(ofxOsc::MemoryBudget& budget, const HeldDatagram& head, const std::string& records,
    const std::uint32_t* recordSizes, const unsigned char* payload, std::size_t payloadBytes, bool preTake)
{
    const std::size_t sizeCount = recordSizes ? head.records : 0;
    // The buffers may hold up to twice what is live before they are compacted: that is counted too.
    const std::size_t cost = 2 * (records.size() + payloadBytes + sizeCount * sizeof(std::uint32_t)) + headCost;
    // The charge of storage kept from the last burst becomes part of this datagram's.
    const std::size_t credit = kept;
    if (preTake && budget.used() - credit + cost > budget.limit() / 2)
        return false;
    if (cost > credit && !budget.reserve(cost - credit))
        return false;
    if (credit > cost)
        budget.release(credit - cost);
    kept = 0;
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
        const std::size_t needed = bytes.size() + records.size() + payloadBytes;
        if (!borrowed && needed > bytes.capacity() && needed > mappedBytes / 8 && needed <= mappedBytes) {
            std::size_t pageTouched = 0;
            borrowed = pool->lend(bytes, pageTouched);
            touched = std::max(touched, pageTouched);
        }
        reserveMapped(bytes, needed);
        HeldDatagram entry = head;
        entry.recordBytes = records.size();
        entry.payloadBytes = payloadBytes;
        entry.offset = bytes.size();
        entry.sizesOffset = sizes.size();
        entry.charged = cost;
        bytes.append(records);
        if (payloadBytes != 0)
            bytes.append(reinterpret_cast<const char*>(payload), payloadBytes);
        touched = std::max(touched, bytes.size());
        entry.hasSizes = sizeCount != 0;
        if (sizeCount != 0)
            sizes.insert(sizes.end(), recordSizes, recordSizes + sizeCount);
        heads.push_back(entry);
    } catch (...) {
        bytes.resize(
            heads.empty() ? bytesStart : heads.back().offset + heads.back().recordBytes + heads.back().payloadBytes);
        budget.release(cost);
        if (heads.empty())
            freeStorage();  // its charge went with the cost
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
    return payloadAt(0);
}

const unsigned char* HeldDatagrams::payloadAt(std::size_t i) const
{
    const HeldDatagram& h = heads[i];
    return reinterpret_cast<const unsigned char*>(bytes.data() + h.offset + h.recordBytes);
}

void HeldDatagrams::popFront()
{
    HeldDatagram& h = heads.front();
    const std::size_t charged = h.charged;
    bytesStart = h.offset + h.recordBytes + h.payloadBytes;
    if (h.hasSizes)
        sizesStart = h.sizesOffset + h.records;
    heads.pop_front();
    if (!heads.empty()) {
        source->release(charged);
        return;
    }
    // Nothing held: the storage stays for the next datagram, charged instead of the last one, so that a
    // steady flow does not map it afresh for every datagram. Without room for its charge it goes, and so
    // it does once the budget is half used: kept storage must not leave a small limit no room for records.
    bytes.clear();
    sizes.clear();
    bytesStart = sizesStart = 0;
    const std::size_t cost = storage();
    const std::size_t added = cost > charged ? cost - charged : 0;
    if (cost > largestKept || source->used() + added > source->limit() / 2 || (added != 0 && !source->reserve(added))) {
        source->release(charged);
        freeStorage();
        return;
    }
    if (cost < charged)
        source->release(charged - cost);
    kept = cost;
}

void HeldDatagrams::clear()
{
    while (!heads.empty())
        popFront();
    giveBack();
}

void HeldDatagrams::giveBack()
{
    if (!heads.empty())
        return;
    if (kept != 0)
        source->release(kept);
    freeStorage();
}

std::size_t HeldDatagrams::storage() const
{
    constexpr std::size_t page = 4096;
    static const std::size_t inPlace = std::string().capacity();
    std::size_t text = 0;
    if (bytes.capacity() >= mappedBytes)
        text = std::min(bytes.capacity(), (touched + page - 1) / page * page);
    else if (bytes.capacity() > inPlace)
        text = bytes.capacity();
    return text + sizes.capacity() * sizeof(std::uint32_t);
}

void HeldDatagrams::freeStorage()
{
    if (borrowed)
        pool->reclaim(bytes, std::min(touched, bytes.capacity()));
    else
        std::string().swap(bytes);
    borrowed = false;
    std::vector<std::uint32_t>().swap(sizes);
    bytesStart = sizesStart = 0;
    touched = 0;
    kept = 0;
}
