// Raw capture costs: one append on a receive thread, writing a batch on the writer side.

#include "RawCaptureWriter.h"
#include "RawDatagram.h"
#include "RawTimeOrder.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <string>

using namespace zentrel::dump;

namespace {

RawDatagram sample()
{
    RawDatagram d;
    d.received = {1797751120, 123456789};
    d.source = {0x7f000001, 57120};
    d.destination = {0x7f000001, 25100};
    return d;
}

// Gives writer a file under /tmp that is already unlinked; its descriptor, or -1.
int adoptTemporaryFile(RawCaptureWriter& writer)
{
    char path[] = "/tmp/zentrel-raw-bench-XXXXXX";
    const int fd = mkstemp(path);
    ::unlink(path);
    return fd >= 0 && writer.adopt(fd) ? fd : -1;
}

// The receive thread's share: metadata and payload copied into a batch with room reserved.
void BM_BatchAppend(benchmark::State& state)
{
    const std::string payload(std::size_t(state.range(0)), 'x');
    const std::size_t perBatch = 4096;
    RawBatch batch;
    batch.reserve(perBatch, perBatch * payload.size());
    const RawDatagram d = sample();
    for (auto _ : state) {
        if (batch.count() == perBatch)
            batch.clear();
        batch.append(d, payload.data(), payload.size());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BatchAppend)->Arg(64)->Arg(1024)->Arg(4098);

// The writer's share: headers, checksums and libpcap's dump of a batch of 1024 datagrams, then a flush.
void BM_WriteBatch(benchmark::State& state)
{
    const std::string payload(std::size_t(state.range(0)), 'x');
    RawBatch batch;
    for (int i = 0; i < 1024; ++i)
        batch.append(sample(), payload.data(), payload.size());
    RawCaptureWriter writer;
    const int fd = adoptTemporaryFile(writer);
    if (fd < 0) {
        state.SkipWithError("no temporary file");
        return;
    }
    for (auto _ : state) {
        writer.write(batch);
        writer.flush();
        // keep the file from growing without bound: start over at the same descriptor
        if (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0) {
            state.SkipWithError("truncate failed");
            break;
        }
    }
    if (!writer.good())
        state.SkipWithError(writer.getLastError().c_str());
    state.SetItemsProcessed(state.iterations() * 1024);
    state.SetBytesProcessed(state.iterations() * 1024 * state.range(0));
}
BENCHMARK(BM_WriteBatch)->Arg(64)->Arg(1024)->Arg(4098);

// The writer's share as the recorder has it: each batch fresh from the receive threads, 1024 datagrams
// of 28 ports up to 2 ms apart, 5 ms of traffic apiece (200 000/s). Second argument 1: through the
// time order, each batch taken in and then what the window lets go written; 0: written as it is.
void BM_WriteFreshBatch(benchmark::State& state)
{
    const std::string payload(std::size_t(state.range(0)), 'x');
    const bool ordered = state.range(1) != 0;
    RawCaptureWriter writer;
    const int fd = adoptTemporaryFile(writer);
    if (fd < 0) {
        state.SkipWithError("no temporary file");
        return;
    }
    RawTimeOrder order;
    const RawTimeOrder::Write write
        = [&writer](const RawDatagram& d, const unsigned char* bytes) { return writer.write(d, bytes); };
    constexpr std::int64_t batchSpan = 5000000;
    std::int64_t clock = std::int64_t{1797751120} * 1000000000;
    auto timeOf = [](std::int64_t ns) { return RawTime{ns / 1000000000, std::uint32_t(ns % 1000000000)}; };
    RawBatch batch;
    batch.reserve(1024, 1024 * payload.size());
    std::size_t written = 0;
    for (auto _ : state) {
        state.PauseTiming();
        batch.clear();
        for (int i = 0; i < 1024; ++i) {
            RawDatagram d = sample();
            d.destination.port = std::uint16_t(25100 + i % 28);
            d.received = timeOf(clock + std::int64_t(i) * batchSpan / 1024 - (i % 28) % 8 * 250000);
            batch.append(d, payload.data(), payload.size());
        }
        clock += batchSpan;
        if (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0) {
            state.SkipWithError("truncate failed");
            break;
        }
        state.ResumeTiming();
        if (ordered) {
            written += order.add(batch, write);
            written += order.release(timeOf(clock), write);
        } else {
            writer.write(batch);
            written += batch.count();
        }
        writer.flush();
    }
    if (!writer.good())
        state.SkipWithError(writer.getLastError().c_str());
    if (order.lateCount() != 0)
        state.SkipWithError("datagrams came late");
    state.SetItemsProcessed(std::int64_t(written));
    state.SetBytesProcessed(std::int64_t(written) * state.range(0));
}
BENCHMARK(BM_WriteFreshBatch)->ArgsProduct({{64, 1024, 4098}, {0, 1}});

}  // namespace

BENCHMARK_MAIN();
