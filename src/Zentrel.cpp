#include "Zentrel.h"

#include "ThreadedStream.h"
#include "ofLog.h"
#include "ofUtils.h"

#include "DumpFormat.h"

namespace dump = zentrel::dump;

Zentrel::Zentrel()
{
    ofStdoutLine(separator);
}

Zentrel::~Zentrel()
{
    stop();
}

void Zentrel::setup(std::int64_t requestedPort, std::shared_ptr<ThreadedStream> initialStream)
{
    port = static_cast<std::uint32_t>(requestedPort);
    setStream(std::move(initialStream));
    problem.clear();
    if (requestedPort < 1 || requestedPort > 65535) {
        problem = "port out of range";
        ofStderrLine("zentrel: data port " + std::to_string(requestedPort) + ": outside 1-65535; it is not recorded");
    } else if (!ofxOscReceiver::setup(static_cast<int>(requestedPort))) {
        problem = "unable to bind";
        ofStderrLine(
            "zentrel: data port " + std::to_string(requestedPort) + ": " + getLastError() + "; it is not recorded");
    } else if (portWasShared()) {
        ofStderrLine("zentrel: data port " + std::to_string(requestedPort)
            + ": also bound by another program; datagrams may go to it instead of here");
    }
    startMillis = -1;
    messageCount.store(0, std::memory_order_relaxed);
    started.store(false, std::memory_order_release);
}

void Zentrel::start()
{
    if (started.load(std::memory_order_relaxed))
        return;
    messageCount.store(0, std::memory_order_relaxed);
    if (startMillis == -1)
        startMillis = static_cast<std::int32_t>(static_cast<std::uint32_t>(ofGetElapsedTimeMillis()));
    started.store(true, std::memory_order_release);
}

void Zentrel::setStream(std::shared_ptr<ThreadedStream> newStream)
{
    std::atomic_store(&stream, std::move(newStream));
}

std::shared_ptr<ThreadedStream> Zentrel::getStream() const
{
    return std::atomic_load(&stream);
}

std::int32_t Zentrel::elapsedSince(std::uint32_t nowLow, std::int32_t startMillis)
{
    return static_cast<std::int32_t>(nowLow - static_cast<std::uint32_t>(startMillis));
}

namespace {

// The value fields of a record: one for each argument that oscwire::tagHasValue() names.
struct RecordValues : zentrel::oscwire::IgnoreArguments {
    explicit RecordValues(std::string& out) : out(out) { }
    void int32(std::int32_t v)
    {
        field([&] { dump::appendInteger(out, v); });
    }
    void int64(std::int64_t v)
    {
        field([&] { dump::appendInteger(out, v); });
    }
    void float32(float v)
    {
        field([&] { dump::appendReal(out, v); });
    }
    void float64(double v)
    {
        field([&] { dump::appendReal(out, v); });
    }
    void character(std::uint32_t c)
    {
        field([&] { out += static_cast<char>(c & 0xFF); });
    }
    void string(std::string_view v)
    {
        field([&] { dump::appendBytes(out, v); });
    }
    template <typename Append> void field(Append append)
    {
        append();
        dump::endField(out);
    }
    std::string& out;
};

}  // namespace

void Zentrel::appendRecord(std::string& out, std::uint32_t port, std::int32_t elapsed, const IpEndpointName& sender,
    const zentrel::oscwire::MessageView& message)
{
    dump::appendInteger(out, port);
    dump::endField(out);
    dump::appendInteger(out, elapsed);
    dump::endField(out);
    dump::appendSenderAddress(out, static_cast<std::uint32_t>(sender.address));
    dump::endField(out);
    dump::appendInteger(out, sender.port);
    dump::endField(out);
    dump::appendBytes(out, message.message.address);
    dump::endField(out);
    dump::appendBytes(out, message.message.typeTags);
    dump::endField(out);
    RecordValues values(out);
    message.visitArguments(values);
    dump::endRecord(out);
}

void Zentrel::ProcessDatagram(const zentrel::dump::RawDatagram& datagram, const unsigned char* payload)
{
    std::shared_ptr<ThreadedStream> target = std::atomic_load(&stream);
    if (!target || !started.load(std::memory_order_acquire))
        return;
    target->pushRaw(datagram, payload);
}

void Zentrel::ProcessMessage(const osc::ReceivedMessage&, const IpEndpointName& remoteEndpoint)
{
    std::shared_ptr<ThreadedStream> target = std::atomic_load(&stream);
    if (!target || !started.load(std::memory_order_acquire))
        return;
    messageCount.fetch_add(1, std::memory_order_relaxed);
    auto now = static_cast<std::uint32_t>(ofGetElapsedTimeMillis());
    record.clear();
    appendRecord(record, port, elapsedSince(now, startMillis), remoteEndpoint, walkedMessage());
    target->push(record);
}
