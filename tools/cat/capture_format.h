// zentrel-cat's output for raw captures: each datagram with its absolute time, port and
// sender, and its OSC decoded in full.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "RawCaptureReader.h"
#include "dump_filter.h"
#include "format.h"
#include "osc_decoder.h"

namespace zentrel::cat {

// Selection of a decoded datagram: its destination port among --port, and with --address
// one of its messages (bundles searched through) matching; a malformed one has none.
bool captureSelected(const dump::Filter& filter, const dump::RawCaptureRecord& r, const oscdecode::Packet& p);
bool messageSelected(const dump::Filter& filter, const oscdecode::Element& message);

// "TIME PORT SENDER:PORT " and the decoder's text; a bundle goes on over indented lines.
// Blobs and malformed datagrams show their first maxBlob bytes (oscdecode::appendText).
void formatCaptureText(
    std::string& out, const dump::RawCaptureRecord& r, const oscdecode::Packet& p, size_t maxBlob = SIZE_MAX);

// {"time":ISO,"port":N,"sender":..,"sender_port":N, and the members of the decoder's JSON}
void formatCaptureJson(std::string& out, const dump::RawCaptureRecord& r, const oscdecode::Packet& p);

// CSV in the columns of a dump's (csvColumns, elapsed empty): one row per selected message,
// bundles flattened, the innermost bundle's time tag in its own column, one value per tag but
// [ ]; a malformed datagram is one row with its text in value1.
// Calls row(text without line end, value count) for each row.
using CsvRow = std::function<void(const std::string& text, size_t values)>;
void formatCaptureCsv(
    const dump::Filter& filter, const dump::RawCaptureRecord& r, const oscdecode::Packet& p, const CsvRow& row);

struct OscdumpColumn;
// Each selected message of the datagram as a line of liblo's oscdump text (see formatOscdump), with
// the time it was received as its time tag and every value as received. Returns the messages left
// out: those oscsendfile cannot send as received (formatOscdump's rules; also a datagram that is
// not valid OSC, counted as one).
uint64_t formatCaptureOscdump(std::string& out, const dump::Filter& filter, const dump::RawCaptureRecord& r,
    const oscdecode::Packet& p, OscdumpColumn& column);

// Per port: datagrams, messages, malformed ones, first and last time, rate, largest gap and
// where it starts; per address: messages.
class CaptureStats {
public:
    void add(const dump::Filter& filter, const dump::RawCaptureRecord& r, const oscdecode::Packet& p);
    void print(std::string& out) const;

private:
    struct Port {
        uint64_t datagrams = 0, messages = 0, malformed = 0;
        dump::RawTime first, last, gapFrom;
        int64_t maxGapNs = -1;
    };
    std::map<uint32_t, Port> ports;
    AddressCounts addresses;
};

}  // namespace zentrel::cat
