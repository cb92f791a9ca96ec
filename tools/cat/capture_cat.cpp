/*
 * Reads a raw capture record by record, decodes each datagram as OSC and passes it to the
 * formatter of the chosen output. catCapture runs the loop and turns the reader's status into the
 * datagram flag of catCaptureRecord, which reports, decodes and selects before show writes to the
 * sink. One record and one packet object serve the whole loop.
 */
#include "capture_cat.h"

#include "RawCaptureReader.h"
#include "osc_decoder.h"

namespace zentrel::cat {
namespace {

// The sink members used by the chosen format must be set, as they are used here without a check.
void show(CaptureFormat format, const dump::Filter& filter, const dump::RawCaptureRecord& r, const oscdecode::Packet& p,
    const CaptureSink& sink)
{
    switch (format) {
    case CaptureFormat::Text:
        formatCaptureText(*sink.out, r, p, sink.maxBlob);
        *sink.out += '\n';
        break;
    case CaptureFormat::Json:
        formatCaptureJson(*sink.out, r, p);
        *sink.out += '\n';
        break;
    case CaptureFormat::Csv:
        formatCaptureCsv(filter, r, p, sink.csvRow);
        break;
    case CaptureFormat::Stats:
        sink.stats->add(filter, r, p);
        break;
    case CaptureFormat::Oscdump:
        *sink.leftOut += formatCaptureOscdump(*sink.out, filter, r, p, *sink.column);
        break;
    }
}

}  // namespace

bool catCaptureRecord(const dump::RawCaptureRecord& r, bool datagram, CaptureFormat format, const dump::Filter& filter,
    const CaptureSink& sink, oscdecode::Packet& packet)
{
    if (!datagram) {
        // other traffic in a capture taken with tcpdump or the like: not ours to show
        if (dump::otherProtocol(r.problem))
            return true;
        sink.error("record " + std::to_string(r.number) + ": " + dump::describe(r.problem) + "; left out");
        return false;
    }
    oscdecode::decode(r.payload, r.payloadSize, packet);
    const bool selected = captureSelected(filter, r, packet);
    // pick has the last word: it is told whether the filter selected the datagram and may show or
    // drop it either way.
    if (sink.pick ? sink.pick(r, selected) : selected)
        show(format, filter, r, packet, sink);
    return true;
}

bool catCapture(std::FILE* file, CaptureFormat format, const dump::Filter& filter, const CaptureSink& sink)
{
    dump::RawCaptureReader reader;
    if (!reader.open(file)) {
        sink.error(reader.getLastError());
        return false;
    }
    bool ok = true;
    dump::RawCaptureRecord r;
    oscdecode::Packet packet;
    while (true) {
        const auto status = reader.next(r);
        if (status == dump::RawCaptureReader::Status::End)
            break;
        if (status == dump::RawCaptureReader::Status::Error) {
            sink.error(reader.getLastError());
            ok = false;
            // An error spoils the result but does not stop the reading; only End or the sink does.
            continue;
        }
        if (!catCaptureRecord(r, status == dump::RawCaptureReader::Status::Datagram, format, filter, sink, packet))
            ok = false;
        // A stop asked for by the sink is no failure, so ok keeps its value.
        if (sink.maybeFlush && !sink.maybeFlush())
            break;
    }
    return ok;
}

}  // namespace zentrel::cat
