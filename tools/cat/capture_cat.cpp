#include "capture_cat.h"

#include "RawCaptureReader.h"
#include "osc_decoder.h"

namespace zentrel::cat {
namespace {

// Other traffic in a capture taken with tcpdump or the like: not ours to show.
bool otherTraffic(dump::PacketProblem problem)
{
    return problem == dump::PacketProblem::NotIpv4 || problem == dump::PacketProblem::NotUdp;
}

void show(CaptureFormat format, const dump::Filter& filter, const dump::RawCaptureRecord& r, const oscdecode::Packet& p,
    const CaptureSink& sink)
{
    switch (format) {
    case CaptureFormat::Text:
        formatCaptureText(*sink.out, r, p);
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
    }
}

}  // namespace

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
            continue;
        }
        if (status == dump::RawCaptureReader::Status::Problem) {
            if (!otherTraffic(r.problem)) {
                sink.error("record " + std::to_string(r.number) + ": " + dump::describe(r.problem) + "; left out");
                ok = false;
            }
            continue;
        }
        oscdecode::decode(r.payload, r.payloadSize, packet);
        if (captureSelected(filter, r, packet))
            show(format, filter, r, packet, sink);
        if (sink.maybeFlush)
            sink.maybeFlush();
    }
    return ok;
}

}  // namespace zentrel::cat
