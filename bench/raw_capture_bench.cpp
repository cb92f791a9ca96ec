// Raw capture costs: one append on a receive thread, writing a batch on the writer side.

#include "RawCaptureWriter.h"
#include "RawDatagram.h"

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
    char path[] = "/tmp/zentrel-raw-bench-XXXXXX";
    const int fd = mkstemp(path);
    ::unlink(path);
    RawCaptureWriter writer;
    if (fd < 0 || !writer.adopt(fd)) {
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

}  // namespace

BENCHMARK_MAIN();
