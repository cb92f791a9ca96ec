#include "test_support.h"

#include "osc/OscReceivedElements.h"

#include <cstdio>

namespace testsupport {

std::string decodeOsc(const std::string& datagram)
{
    try {
        osc::ReceivedPacket packet(datagram.data(), osc::osc_bundle_element_size_t(datagram.size()));
        if (packet.IsBundle())
            return "error: bundle";
        osc::ReceivedMessage m(packet);
        std::string out = m.AddressPattern();
        out += " ,";
        out += m.TypeTags() ? m.TypeTags() : "";
        char buf[64];
        for (auto a = m.ArgumentsBegin(); a != m.ArgumentsEnd(); ++a) {
            out += ' ';
            switch (a->TypeTag()) {
            case 'i':
                out += "i:" + std::to_string(a->AsInt32());
                break;
            case 'h':
                out += "h:" + std::to_string(a->AsInt64());
                break;
            case 'f':
                std::snprintf(buf, sizeof buf, "f:%.9g", double(a->AsFloat()));
                out += buf;
                break;
            case 'd':
                std::snprintf(buf, sizeof buf, "d:%.17g", a->AsDouble());
                out += buf;
                break;
            case 'c':
                out += "c:" + std::to_string(static_cast<unsigned char>(a->AsChar()));
                break;
            case 's':
                out += "s:" + std::string(a->AsString());
                break;
            case 'S':
                out += "S:" + std::string(a->AsSymbol());
                break;
            case 'b': {
                const void* d;
                osc::osc_bundle_element_size_t n;
                a->AsBlob(d, n);
                out += "b:" + std::to_string(n);
                break;
            }
            case 't':
                out += "t:" + std::to_string(a->AsTimeTag());
                break;
            case 'r':
                out += "r:" + std::to_string(a->AsRgbaColor());
                break;
            case 'm':
                out += "m:" + std::to_string(a->AsMidiMessage());
                break;
            default:
                out += a->TypeTag();
                break;
            }
        }
        return out;
    } catch (const osc::Exception& e) {
        return std::string("error: ") + e.what();
    }
}

std::vector<std::string> decodeOscElements(const std::string& datagram)
{
    try {
        osc::ReceivedPacket packet(datagram.data(), osc::osc_bundle_element_size_t(datagram.size()));
        if (!packet.IsBundle())
            return {decodeOsc(datagram)};
        std::vector<std::string> out;
        osc::ReceivedBundle bundle(packet);
        for (auto e = bundle.ElementsBegin(); e != bundle.ElementsEnd(); ++e)
            for (const std::string& m : decodeOscElements(std::string(e->Contents(), size_t(e->Size()))))
                out.push_back(m);
        return out;
    } catch (const osc::Exception& e) {
        return {std::string("error: ") + e.what()};
    }
}

}  // namespace testsupport
