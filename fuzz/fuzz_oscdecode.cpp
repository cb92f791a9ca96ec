// The display decoder on arbitrary datagrams: decode, then the text and JSON
// renderings. Whatever it accepts the recorder's walk accepts too, and the other
// way round as long as the nesting stays within maxNesting; every argument lies
// inside the datagram, every real reads back from its text to the same bits, and
// the JSON is one balanced value.

#include "OscReader.h"
#include "osc_decoder.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace zentrel::oscdecode;

namespace {

// Brackets and braces pair up outside strings, and nothing follows the one value.
bool balancedJson(const std::string& json)
{
    std::vector<char> open;
    bool inString = false;
    for (std::size_t i = 0; i < json.size(); ++i) {
        const char c = json[i];
        if (inString) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
            else if (static_cast<unsigned char>(c) < 0x20)
                return false;
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            open.push_back(c == '[' ? ']' : '}');
        } else if (c == ']' || c == '}') {
            if (open.empty() || open.back() != c)
                return false;
            open.pop_back();
            if (open.empty() && i + 1 != json.size())
                return false;
        } else if (c == '\n') {
            return false;
        }
    }
    return !inString && open.empty();
}

template <typename Real> bool readsBack(Real value, Real (*read)(const char*, char**))
{
    if (std::isnan(value))
        return true;
    std::string text;
    appendReal(text, value);
    char* end = nullptr;
    const Real back = read(text.c_str(), &end);
    return *end == '\0' && std::memcmp(&back, &value, sizeof value) == 0;
}

void checkArguments(const Packet& packet)
{
    for (const Argument& a : packet.arguments) {
        if (a.offset > packet.size || a.size > packet.size - a.offset)
            std::abort();
        const zentrel::oscwire::ArgumentSource value(packet.data, a);
        if ((a.tag == 'f' && !readsBack(value.float32(), std::strtof))
            || (a.tag == 'd' && !readsBack(value.float64(), std::strtod)))
            std::abort();
    }
    for (const Element& e : packet.elements) {
        if (e.depth > maxNesting || e.firstArgument > packet.arguments.size()
            || e.argumentCount > packet.arguments.size() - e.firstArgument)
            std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > 65536)
        return 0;
    // An exact copy, so that a read past the end is seen.
    std::vector<unsigned char> bytes(data, data + size);
    static Packet packet;
    const bool decoded = decode(bytes.data(), bytes.size(), packet);
    if (decoded != packet.wellFormed)
        std::abort();

    const bool walked = zentrel::oscwire::walkPacket(
        reinterpret_cast<const char*>(bytes.data()), bytes.size(), [](const char*, std::size_t) {});
    // A bundle header takes 20 bytes, an array one tag byte: below these the nesting cannot pass maxNesting.
    std::size_t arrayTags = 0;
    for (unsigned char c : bytes)
        arrayTags += c == '[';
    const bool shallow = size < 20 * maxNesting && arrayTags < maxNesting;
    if ((decoded && !walked) || (walked && shallow && !decoded))
        std::abort();
    if (decoded)
        checkArguments(packet);

    static std::string text, json;
    text.clear();
    json.clear();
    appendText(text, packet);
    appendJson(json, packet);
    if (json.empty() || !balancedJson(json))
        std::abort();
    return 0;
}
