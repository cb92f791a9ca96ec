// Cost of one dump record and of one push into the dump stream.

#include "DumpFormat.h"
#include "OscReader.h"
#include "ThreadedStream.h"
#include "Zentrel.h"
#include "ofUtils.h"

#include "osc/OscOutboundPacketStream.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

namespace {

std::string workedExample()
{
    char buffer[256];
    osc::OutboundPacketStream p(buffer, sizeof buffer);
    p << osc::BeginMessage("/joint") << 7 << 0.5f << "head" << osc::EndMessage;
    return std::string(p.Data(), p.Size());
}

std::string skeletonFrame()
{
    // A typical motion-capture message: a joint name and position, rotation quaternion.
    char buffer[512];
    osc::OutboundPacketStream p(buffer, sizeof buffer);
    p << osc::BeginMessage("/skeleton/0/joint") << "left_hand" << 0.125f << 1.5f << -0.75f << 0.0f << 0.707f << 0.0f
      << 0.707f << osc::EndMessage;
    return std::string(p.Data(), p.Size());
}

std::string jointFrame()
{
    // One message of a skeleton stream's bundles: person and joint numbers, a position.
    char buffer[128];
    osc::OutboundPacketStream p(buffer, sizeof buffer);
    p << osc::BeginMessage("/skeleton/joint") << 3 << 17 << 0.125f << 1.5f << -0.75f << osc::EndMessage;
    return std::string(p.Data(), p.Size());
}

void BM_BuildRecord(benchmark::State& state, std::string datagram)
{
    std::vector<zentrel::oscwire::Argument> arguments;
    zentrel::oscwire::MessageView message;
    zentrel::oscwire::ReadError error;
    if (!zentrel::oscwire::readMessage(datagram.data(), datagram.size(), arguments, message, error)) {
        state.SkipWithError(error.reason);
        return;
    }
    IpEndpointName sender(192, 168, 0, 5, 57120);
    std::string record;
    for (auto _ : state) {
        record.clear();
        Zentrel::appendRecord(record, 25100, 1234, sender, message);
        benchmark::DoNotOptimize(record.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * record.size()));
}
BENCHMARK_CAPTURE(BM_BuildRecord, worked_example, workedExample());
BENCHMARK_CAPTURE(BM_BuildRecord, skeleton_frame, skeletonFrame());
BENCHMARK_CAPTURE(BM_BuildRecord, joint_frame, jointFrame());

// osc/'s reader alone, by the recorder's rules, on one skeleton joint message and on a
// bundle of 20 as a motion-capture sender batches them: per message.
std::string skeletonJoints(int count)
{
    char buffer[2048];
    osc::OutboundPacketStream p(buffer, sizeof buffer);
    auto joint = [&p](int k) {
        p << osc::BeginMessage("/skeleton/joint") << 3 << k << 0.125f * float(k) << 1.5f << -0.75f << osc::EndMessage;
    };
    if (count == 1) {
        joint(0);
    } else {
        p << osc::BeginBundleImmediate;
        for (int k = 0; k < count; ++k)
            joint(k);
        p << osc::EndBundle;
    }
    return std::string(p.Data(), p.Size());
}

void BM_ReadPacket(benchmark::State& state, int joints)
{
    struct Count : zentrel::oscwire::PacketHandler {
        std::size_t arguments = 0;
        void message(const zentrel::oscwire::MessageView& m) override { arguments += m.message.argumentCount; }
    } count;
    const std::string datagram = skeletonJoints(joints);
    std::vector<zentrel::oscwire::Argument> arguments;
    zentrel::oscwire::ReadError error;
    for (auto _ : state) {
        if (!zentrel::oscwire::readPacket(
                datagram.data(), datagram.size(), zentrel::oscwire::recorderRules, count, arguments, error)) {
            state.SkipWithError(error.reason);
            return;
        }
        benchmark::DoNotOptimize(count.arguments);
    }
    state.SetItemsProcessed(state.iterations() * joints);
}
BENCHMARK_CAPTURE(BM_ReadPacket, skeleton_joint, 1);
BENCHMARK_CAPTURE(BM_ReadPacket, skeleton_bundle_20, 20);

// One real's %g text, over values as a skeleton stream carries them: float32 joint positions and
// quaternion components, a few larger and smaller magnitudes; per value.
void BM_WriteReal(benchmark::State& state)
{
    std::vector<double> values;
    std::uint32_t seed = 12345;
    auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<float>(seed >> 8) / static_cast<float>(1u << 24);
    };
    for (int i = 0; i < 48; ++i)
        values.push_back(static_cast<float>(next() * 4 - 2));  // positions in -2..2
    for (int i = 0; i < 12; ++i)
        values.push_back(static_cast<float>(next() * 2 - 1));  // quaternion components
    for (float f : {0.0f, 1.0f, -1.0f, 0.707f, 0.5f, 1234.5f, 0.000123f, -98765.4f, 3.0e7f, 1.5e-6f})
        values.push_back(f);
    values.push_back(0.1);
    values.push_back(-2.5e-10);
    char text[zentrel::dump::numberRoom];
    for (auto _ : state) {
        for (double v : values) {
            benchmark::DoNotOptimize(zentrel::dump::writeReal(text, v));
            benchmark::ClobberMemory();
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * values.size()));
}
BENCHMARK(BM_WriteReal);

// One integer's digits, over the values of a record's integer fields: ports, elapsed milliseconds,
// small and large int32 arguments, int64 ones; per value.
void BM_WriteInteger(benchmark::State& state)
{
    std::vector<std::int64_t> values{25100, 25406, 57120, 9000, 1234, 86400000, 3600000, 7, 0, -1, 17, 255, -32768,
        2147483647, -2147483647 - 1, 1700000000123, -9000000000000000000};
    std::uint32_t seed = 12345;
    for (int i = 0; i < 15; ++i) {
        seed = seed * 1664525u + 1013904223u;
        values.push_back(static_cast<std::int32_t>(seed) >> (seed % 24));
    }
    char text[zentrel::dump::numberRoom];
    for (auto _ : state) {
        for (std::int64_t v : values) {
            if (v >= INT32_MIN && v <= INT32_MAX)
                benchmark::DoNotOptimize(zentrel::dump::writeInteger(text, static_cast<std::int32_t>(v)));
            else
                benchmark::DoNotOptimize(zentrel::dump::writeInteger(text, v));
            benchmark::ClobberMemory();
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * values.size()));
}
BENCHMARK(BM_WriteInteger);

// A stream writing into a scratch data folder for the whole run.
struct ScratchStream {
    ScratchStream() : dir(madeFolder()), stream(dir) { stream.open(); }
    ~ScratchStream()
    {
        stream.close();
        std::filesystem::remove_all(dir);
    }
    static std::string madeFolder()
    {
        char pattern[] = "/tmp/zentrel-bench-XXXXXX";
        return mkdtemp(pattern);
    }
    std::string dir;
    ThreadedStream stream;
};

ScratchStream* shared = nullptr;

void BM_Push(benchmark::State& state)
{
    if (state.thread_index() == 0)
        shared = new ScratchStream;
    std::string record(workedExample().size() + 40, 'r');
    record.back() = '\n';
    for (auto _ : state)
        shared->stream.push(record);
    if (state.thread_index() == 0) {
        delete shared;
        shared = nullptr;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Push)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

// The same records pushed as a receive thread does: one push for the datagrams of a receive, one record each.
void BM_PushBatch(benchmark::State& state)
{
    if (state.thread_index() == 0)
        shared = new ScratchStream;
    std::string record(workedExample().size() + 40, 'r');
    record.back() = '\n';
    const std::vector<std::uint32_t> sizes{static_cast<std::uint32_t>(record.size())};
    const auto datagrams = static_cast<int>(state.range(0));
    ThreadedStream::Batch batch;
    for (auto _ : state) {
        for (int i = 0; i < datagrams; ++i)
            batch.add(record, sizes, 1, nullptr, nullptr);
        shared->stream.pushBatch(batch);
        batch.clear();
    }
    if (state.thread_index() == 0) {
        delete shared;
        shared = nullptr;
    }
    state.SetItemsProcessed(state.iterations() * datagrams);
}
BENCHMARK(BM_PushBatch)->Arg(8)->Arg(64)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

// The whole receive-thread path: osc/'s reader, record building, push; per message, of one skeleton
// frame's message or of a bundle of 20 joint messages.
void BM_ProcessPacket(benchmark::State& state, std::string datagram, int messages)
{
    ScratchStream scratch;
    Zentrel recorder;
    recorder.port = 25100;
    recorder.setStream(std::shared_ptr<ThreadedStream>(&scratch.stream, [](ThreadedStream*) {}));
    recorder.start();
    IpEndpointName sender(192, 168, 0, 5, 57120);
    for (auto _ : state)
        recorder.ProcessPacket(datagram.data(), static_cast<int>(datagram.size()), sender);
    recorder.setStream(nullptr);
    state.SetItemsProcessed(state.iterations() * messages);
}
BENCHMARK_CAPTURE(BM_ProcessPacket, skeleton_frame, skeletonFrame(), 1);
BENCHMARK_CAPTURE(BM_ProcessPacket, joint_bundle_20, skeletonJoints(20), 20);

// The same for the datagrams of one receive, pushed together: per datagram.
void BM_ProcessReceive(benchmark::State& state)
{
    ScratchStream scratch;
    Zentrel recorder;
    recorder.port = 25100;
    recorder.setStream(std::shared_ptr<ThreadedStream>(&scratch.stream, [](ThreadedStream*) {}));
    recorder.start();
    const std::vector<std::string> receive(static_cast<std::size_t>(state.range(0)), skeletonFrame());
    IpEndpointName sender(192, 168, 0, 5, 57120);
    for (auto _ : state)
        recorder.ProcessPackets(receive, sender);
    recorder.setStream(nullptr);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ProcessReceive)->Arg(1)->Arg(8)->Arg(64);

}  // namespace

BENCHMARK_MAIN();
