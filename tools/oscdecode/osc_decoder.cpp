/*
 * Turns one datagram into a flat list of elements. decode hands a Collector to
 * oscwire::readPacket, which calls it for bundle starts, bundle ends and messages while the
 * arguments go into packet.arguments. Messages refer to those by index, so their references
 * survive growth of the vector.
 */
#include "osc_decoder.h"

namespace zentrel::oscdecode {
namespace {

// Elements in document order, as the reader finds them.
class Collector : public oscwire::PacketHandler {
public:
    explicit Collector(Packet& p) : p(p) { }
    void bundleStart(std::size_t depth, std::uint64_t timeTag) override
    {
        Element e;
        e.kind = Element::Kind::BundleStart;
        e.depth = depth;
        e.timeTag = timeTag;
        p.elements.push_back(e);
    }
    void bundleEnd(std::size_t depth) override
    {
        Element e;
        e.kind = Element::Kind::BundleEnd;
        e.depth = depth;
        p.elements.push_back(e);
    }
    void message(const oscwire::MessageView& m) override
    {
        Element e;
        e.kind = Element::Kind::Message;
        e.depth = m.message.depth;
        e.address = m.message.address;
        e.hasTypeTags = m.message.hasTypeTags;
        e.typeTags = m.message.typeTags;
        e.firstArgument = m.message.firstArgument;
        e.argumentCount = m.message.argumentCount;
        e.trailing = m.message.trailing;
        p.elements.push_back(e);
    }

private:
    Packet& p;
};

}  // namespace

bool decode(const void* data, std::size_t size, Packet& packet)
{
    packet.data = static_cast<const unsigned char*>(data);
    packet.size = size;
    // The Collector only appends, so elements of an earlier datagram must go first; clear keeps
    // the capacity for reuse.
    packet.elements.clear();
    Collector collector(packet);
    oscwire::ReadError error;
    const bool ok = oscwire::readPacket(data, size, oscwire::displayRules, collector, packet.arguments, error);
    packet.wellFormed = ok;
    packet.error.clear();
    packet.errorOffset = 0;
    if (!ok) {
        packet.error = error.reason;
        packet.errorOffset = error.offset;
        // Elements collected before the error was met are dropped. data and size stay, since the
        // renderers show the bytes in hex.
        packet.elements.clear();
        packet.arguments.clear();
    }
    return ok;
}

}  // namespace zentrel::oscdecode
