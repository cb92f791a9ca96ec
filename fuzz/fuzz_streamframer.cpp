// The framer of OSC packets in a TCP stream on arbitrary bytes: the first byte chooses where
// the stream is cut into chunks, the rest is the stream. However it is cut, it must give the
// same packets and the same fault as read in one piece, each packet within the limit, and a
// packet framed again must read back as itself.

#include "OscStreamFramer.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

using zentrel::oscwire::StreamFramer;

namespace {

struct Outcome {
    std::vector<std::string> packets;
    StreamFramer::Error error = StreamFramer::Error::none;
};

Outcome read(const std::uint8_t* data, std::size_t size, std::size_t chunk)
{
    Outcome out;
    StreamFramer framer;
    for (std::size_t at = 0; at < size; at += chunk) {
        const std::size_t n = std::min(chunk, size - at);
        const bool good = framer.feed(data + at, n, [&](const unsigned char* p, std::size_t s, std::size_t end) {
            if (s == 0 || s > StreamFramer::maxPacketSize || end > n)
                std::abort();
            out.packets.emplace_back(reinterpret_cast<const char*>(p), s);
        });
        if (!good)
            break;
    }
    out.error = framer.error();
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    const std::size_t chunk = 1 + data[0] % 17;
    const Outcome whole = read(data + 1, size - 1, size);
    const Outcome cut = read(data + 1, size - 1, chunk);
    if (whole.packets != cut.packets || whole.error != cut.error)
        std::abort();
    for (const std::string& packet : whole.packets) {
        for (auto framing : {StreamFramer::Framing::length, StreamFramer::Framing::slip}) {
            std::vector<unsigned char> framed;
            StreamFramer::appendFrame(framed, framing, packet.data(), packet.size());
            const Outcome again = read(framed.data(), framed.size(), framed.size());
            if (again.packets.size() != 1 || again.packets[0] != packet || again.error != StreamFramer::Error::none)
                std::abort();
        }
    }
    return 0;
}
