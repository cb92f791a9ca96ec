// zentrel-cat --oscdump for raw captures: each message of a datagram as one line of liblo's
// oscdump text, every value as received, for oscsendfile.
#include <cmath>
#include <cstring>

#include "capture_format.h"
#include "format.h"

namespace zentrel::cat {
namespace {

// The values of one message as oscsendfile reads them: numbers in the shortest text that reads
// back to the same bits, s in double quotes, c as its byte, T F N I without a value. Any other
// tag, or a value oscsendfile would split or change, makes the message unsendable.
struct Values : oscwire::IgnoreArguments {
    explicit Values(std::string& out) : out(out) { }
    void int32(std::int32_t v) { out += ' ' + std::to_string(v); }
    void int64(std::int64_t v) { out += ' ' + std::to_string(v); }
    template <typename Real, typename Bits> void real(Real v, Bits defaultNan)
    {
        Bits bits;
        std::memcpy(&bits, &v, sizeof bits);
        // a NaN with other bits than the default one would not read back as sent
        sendable = sendable && (!std::isnan(v) || bits == defaultNan);
        out += ' ';
        oscdecode::appendReal(out, v);
    }
    void float32(float v) { real<float, std::uint32_t>(v, 0x7fc00000u); }
    void float64(double v) { real<double, std::uint64_t>(v, 0x7ff8000000000000ull); }
    void string(std::string_view v)
    {
        sendable = sendable && oscdumpToken(v);
        out += " \"";
        out += v;
        out += '"';
    }
    void character(std::uint32_t c)
    {
        const char byte = char(c);
        sendable = sendable && c < 256 && oscdumpToken(std::string_view(&byte, 1));
        out += ' ';
        out += byte;
    }

    std::string& out;
    bool sendable = true;
};

// The tags oscsendfile sends as recorded.
bool sendableTags(std::string_view tags)
{
    return tags.find_first_not_of("ihfdscTFNI") == std::string_view::npos;
}

}  // namespace

uint64_t formatCaptureOscdump(std::string& out, const dump::Filter& filter, const dump::RawCaptureRecord& r,
    const oscdecode::Packet& p, OscdumpColumn& column)
{
    if (!p.wellFormed)
        return 1;
    // the time it was received, as an NTP time tag (era 0)
    constexpr uint64_t ntpFromUnix = 2208988800u;
    const uint64_t timeTag
        = (uint64_t(r.time.seconds) + ntpFromUnix) << 32 | (uint64_t(r.time.nanoseconds) << 32) / 1000000000u;
    uint64_t leftOut = 0;
    static thread_local std::string values;
    for (const oscdecode::Element& e : p.elements) {
        if (e.kind != oscdecode::Element::Kind::Message || !messageSelected(filter, e))
            continue;
        values.clear();
        Values visitor(values);
        oscdecode::visitArguments(p, e, visitor);
        if (!sendableTags(e.typeTags) || !visitor.sendable || !e.trailing.empty()
            || !appendOscdumpLine(out, timeTag, e.address, e.typeTags, values, column))
            ++leftOut;
    }
    return leftOut;
}

}  // namespace zentrel::cat
