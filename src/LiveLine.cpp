/*
 * Renders the recorded messages of one datagram as text lines. The prefix is built once per
 * datagram, then the packet walk hands over each message, which is decoded into a reused packet
 * and appended behind that prefix. The buffers in Scratch keep their capacity from call to call,
 * so one object serves one thread at a time.
 */
#include "LiveLine.h"

#include "EndpointText.h"
#include "OscReader.h"

#include "osc_decoder.h"
#include "time_text.h"

#include <cstdio>

namespace oscdecode = zentrel::oscdecode;

struct LiveLine::Scratch {
    oscdecode::Packet packet;
    std::string prefix;
};

LiveLine::LiveLine() : scratch(std::make_unique<Scratch>()) { }

// Defined here because unique_ptr can only destroy Scratch where its type is complete.
LiveLine::~LiveLine() = default;

std::size_t LiveLine::storageBytes() const
{
    // Capacities are summed, not sizes: cleared buffers still hold their memory.
    const oscdecode::Packet& p = scratch->packet;
    return p.elements.capacity() * sizeof(oscdecode::Element) + p.arguments.capacity() * sizeof(oscdecode::Argument)
        + p.error.capacity() + scratch->prefix.capacity();
}

std::size_t LiveLine::append(std::string& out, const Head& head, const unsigned char* data, std::size_t size)
{
    std::string& prefix = scratch->prefix;
    prefix.clear();
    oscdecode::appendIsoTime(prefix, head.time.seconds, head.time.nanoseconds);
    if (head.sender.ipv6) {
        prefix += ' ';
        prefix += std::to_string(head.port);
        prefix += ' ';
        zentrel::dump::appendEndpoint(prefix, head.sender);
        prefix += ' ';
    } else {
        const std::uint32_t a = head.sender.address;
        char endpoints[48];
        std::snprintf(endpoints, sizeof endpoints, " %u %u.%u.%u.%u:%u ", head.port, a >> 24, (a >> 16) & 255,
            (a >> 8) & 255, a & 255, unsigned{head.sender.port});
        prefix += endpoints;
    }

    // One pointer captured: the walk's callback stays within std::function's own storage.
    struct Walk {
        std::string& out;
        Scratch& scratch;
        std::size_t wanted;
        std::size_t lines;
    } walk{out, *scratch, head.messages, 0};
    Walk* w = &walk;
    zentrel::oscwire::walkPacket(
        reinterpret_cast<const char*>(data), size, [w](const char* message, std::size_t length) {
            // The callback cannot end the walk, so messages past the wanted count are passed over
            // one by one.
            if (w->lines == w->wanted)
                return;
            oscdecode::decode(message, length, w->scratch.packet);
            w->out += w->scratch.prefix;
            oscdecode::appendText(w->out, w->scratch.packet);
            w->out += '\n';
            ++w->lines;
        });
    return walk.lines;
}
