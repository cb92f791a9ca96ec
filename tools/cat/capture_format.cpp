/*
 * Turns a capture record and its decoded OSC packet into text, JSON or CSV, and gathers statistics
 * per port and address. The filter works on two levels: captureSelected judges a whole datagram,
 * while messageSelected picks single messages for CSV rows and for the counts. Text and JSON print
 * the packet whole. The formatters append to the caller's string or hand finished lines to a row
 * callback. CaptureStats is fed by add in capture order and read at the end by print.
 */
#include "capture_format.h"

#include <cstdio>

#include "DumpFormat.h"
#include "EndpointText.h"
#include "format.h"
#include "text_escape.h"
#include "time_text.h"

namespace zentrel::cat {
namespace {

using oscdecode::Element;

// Pads with zeros to eight digits: 0x1f becomes 0000001f.
void appendHex8(std::string& out, uint32_t v)
{
    char buf[12];
    std::snprintf(buf, sizeof buf, "%08x", v);
    out += buf;
}

// One CSV value per tag but [ ], each after a comma; T F N I as true false nil inf.
struct CsvValues : oscwire::IgnoreArguments {
    explicit CsvValues(std::string& out) : out(out) { }
    // Counts the value and writes the comma before it, so each argument handler must call this
    // exactly once or the count no longer matches the columns.
    std::string& next()
    {
        ++count;
        out += ',';
        return out;
    }
    void int32(std::int32_t v) { next() += std::to_string(v); }
    void int64(std::int64_t v) { next() += std::to_string(v); }
    void float32(float v) { oscdecode::appendReal(next(), v); }
    void float64(double v) { oscdecode::appendReal(next(), v); }
    void string(std::string_view v) { appendCsvField(next(), v, true); }
    void symbol(std::string_view v) { string(v); }
    // Only the low byte of the 32-bit argument is kept.
    void character(std::uint32_t c) { appendCsvField(next(), std::string(1, char(c & 0xff)), true); }
    void blob(std::string_view v)
    {
        oscdecode::appendHex(next(), reinterpret_cast<const unsigned char*>(v.data()), v.size());
    }
    void timeTag(std::uint64_t v) { oscdecode::appendNtpTime(next(), v); }
    void rgba(std::uint32_t v) { appendHex8(next(), v); }
    void midi(std::uint32_t v) { appendHex8(next(), v); }
    void boolean(bool v) { next() += v ? "true" : "false"; }
    void nil() { next() += "nil"; }
    void infinitum() { next() += "inf"; }

    std::string& out;
    size_t count = 0;
};

bool multicastDestination(const dump::RawCaptureRecord& r)
{
    return r.destination.ipv6 ? r.destination.address6[0] == 0xff : (r.destination.address >> 28) == 0xe;
}

// Writes the five columns time, elapsed, port, sender and sender port. The comma at the end leaves
// the row ready for the time tag column.
void appendCsvRowStart(std::string& out, const dump::RawCaptureRecord& r)
{
    oscdecode::appendEpochSeconds(out, r.time.seconds, r.time.nanoseconds);
    out += ",,";  // elapsed: a dump's
    out += std::to_string(r.destination.port);
    out += ',';
    dump::appendHost(out, r.source);
    out += ',';
    out += std::to_string(r.source.port);
    out += ',';
}

// "address,types,values..." of one message; returns its value count.
size_t appendCsvMessage(std::string& out, const oscdecode::Packet& p, const Element& e)
{
    appendCsvField(out, e.address, true);
    out += ',';
    appendCsvField(out, e.typeTags, false);
    CsvValues values(out);
    oscdecode::visitArguments(p, e, values);
    return values.count;
}

}  // namespace

bool messageSelected(const dump::Filter& filter, const Element& e)
{
    return filter.acceptsAddress(e.address);
}

// Without address patterns the port alone decides, so a packet with no messages in it passes as
// well. With patterns, one matching message selects the whole datagram.
bool captureSelected(const dump::Filter& filter, const dump::RawCaptureRecord& r, const oscdecode::Packet& p)
{
    if (!filter.acceptsPort(r.destination.port))
        return false;
    return filter.patterns.empty()
        || oscdecode::anyMessage(p, [&](std::string_view address) { return filter.acceptsAddress(address); });
}

void formatCaptureText(std::string& out, const dump::RawCaptureRecord& r, const oscdecode::Packet& p, size_t maxBlob)
{
    oscdecode::appendIsoTime(out, r.time.seconds, r.time.nanoseconds);
    out += ' ';
    // A datagram sent to a group shows the group with the port: 239.1.2.3:9000.
    if (multicastDestination(r))
        dump::appendEndpoint(out, r.destination);
    else
        out += std::to_string(r.destination.port);
    out += ' ';
    dump::appendEndpoint(out, r.source);
    out += ' ';
    oscdecode::appendText(out, p, maxBlob);
}

void formatCaptureJson(std::string& out, const dump::RawCaptureRecord& r, const oscdecode::Packet& p)
{
    out += "{\"time\":\"";
    oscdecode::appendIsoTime(out, r.time.seconds, r.time.nanoseconds);
    out += "\",\"port\":";
    out += std::to_string(r.destination.port);
    if (multicastDestination(r)) {
        out += ",\"group\":\"";
        dump::appendHost(out, r.destination);
        out += '"';
    }
    out += ",\"sender\":\"";
    dump::appendHost(out, r.source);
    out += "\",\"sender_port\":";
    out += std::to_string(r.source.port);
    // the decoder's object, its members after these
    std::string packet;
    oscdecode::appendJson(packet, p);
    out += ',';
    // Skips the opening brace of the decoder's object, so its members continue the object begun
    // above and its closing brace ends both: {"a":1} is appended as "a":1}.
    out.append(packet, 1, std::string::npos);
}

void formatCaptureCsv(
    const dump::Filter& filter, const dump::RawCaptureRecord& r, const oscdecode::Packet& p, const CsvRow& row)
{
    std::string line;
    // A malformed datagram gives one row. The three commas leave time tag, address and types
    // empty, and the decoder's text goes into the first value column, hence the count of 1.
    if (!p.wellFormed) {
        appendCsvRowStart(line, r);
        line += ",,,";
        std::string text;
        oscdecode::appendText(text, p);
        appendCsvField(line, text, true);
        row(line, 1);
        return;
    }
    // Indexed by depth, with slot 0 left empty for messages outside any bundle. After an inner
    // bundle ends, the slot of the outer one still holds its tag for the messages that follow.
    std::string tags[oscdecode::maxNesting + 1];  // the time tag of each open bundle
    size_t depth = 0;
    for (const Element& e : p.elements) {
        if (e.kind == Element::Kind::BundleStart && depth < oscdecode::maxNesting) {
            // Cleared because a later bundle at the same depth reuses the slot, and appendNtpTime
            // appends.
            tags[++depth].clear();
            oscdecode::appendNtpTime(tags[depth], e.timeTag);
        } else if (e.kind == Element::Kind::BundleEnd && depth > 0) {
            --depth;
        } else if (e.kind == Element::Kind::Message && messageSelected(filter, e)) {
            line.clear();
            appendCsvRowStart(line, r);
            line += tags[depth];
            line += ',';
            const size_t values = appendCsvMessage(line, p, e);
            row(line, values);
        }
    }
}

// Expects records in capture order, since each gap is measured from the datagram before it on the
// same destination port.
void CaptureStats::add(const dump::Filter& filter, const dump::RawCaptureRecord& r, const oscdecode::Packet& p)
{
    Port& port = ports[r.destination.port];
    if (port.datagrams++ == 0) {
        port.first = r.time;
    } else {
        // The nanosecond part may be negative, so it is taken in signed 64 bits: from 10.9 s to
        // 12.1 s is 2000000000 - 800000000 = 1200000000 ns.
        const int64_t gap = (r.time.seconds - port.last.seconds) * 1000000000
            + (int64_t(r.time.nanoseconds) - int64_t(port.last.nanoseconds));
        if (gap > port.maxGapNs) {
            port.maxGapNs = gap;
            // The moment the gap began, so it must be saved before port.last is overwritten below.
            port.gapFrom = port.last;
        }
    }
    port.last = r.time;
    port.malformed += !p.wellFormed;
    for (const Element& e : p.elements) {
        // Datagrams are counted above whatever they hold; messages count only when their address
        // passes the filter.
        if (e.kind != Element::Kind::Message || !messageSelected(filter, e))
            continue;
        ++port.messages;
        auto it = addresses.find(e.address);
        // A new string key is built only for an address not met before.
        if (it == addresses.end())
            it = addresses.emplace(std::string(e.address), 0).first;
        ++it->second;
    }
}

void CaptureStats::print(std::string& out) const
{
    std::vector<std::vector<std::string>> rows;
    for (const auto& [number, p] : ports) {
        const double spanNs = double(p.last.seconds - p.first.seconds) * 1e9
            + (double(p.last.nanoseconds) - double(p.first.nanoseconds));
        char rate[32], gap[32];
        // Intervals are counted, not datagrams: 5 datagrams over 2 s make 4 intervals and a rate
        // of 2.00. A single datagram, or several with the same time, has no span and prints 0.00
        // instead of dividing by zero.
        std::snprintf(rate, sizeof rate, "%.2f", spanNs > 0 ? double(p.datagrams - 1) * 1e9 / spanNs : 0.0);
        std::snprintf(gap, sizeof gap, "%.3f", p.maxGapNs > 0 ? double(p.maxGapNs) / 1e6 : 0.0);
        std::string first, last, from = "-";
        oscdecode::appendIsoTime(first, p.first.seconds, p.first.nanoseconds);
        oscdecode::appendIsoTime(last, p.last.seconds, p.last.nanoseconds);
        // With no positive gap there is no start to show, and the column keeps its "-".
        if (p.maxGapNs > 0) {
            from.clear();
            oscdecode::appendIsoTime(from, p.gapFrom.seconds, p.gapFrom.nanoseconds);
        }
        rows.push_back({std::to_string(number), std::to_string(p.datagrams), std::to_string(p.messages),
            std::to_string(p.malformed), first, last, rate, gap, from});
    }
    appendStatsTables(out,
        {"port", "datagrams", "messages", "malformed", "first", "last", "rate/s", "max gap ms", "gap from"}, rows,
        addresses);
}

}  // namespace zentrel::cat
