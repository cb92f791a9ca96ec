// Datagram -> dump records, through the receiver's checked dispatch. Each
// record must parse back, as stored, into one record of the dump reader with
// the message's address and type tags.

#include "Zentrel.h"
#include "DumpFormat.h"
#include "DumpReader.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

class RecordChecker : public ofxOscReceiver {
protected:
    void ProcessMessage(const osc::ReceivedMessage& message, const IpEndpointName& sender) override
    {
        record.clear();
        Zentrel::appendRecord(record, 25100, -7, sender, walkedMessage());
        bytes.clear();
        zentrel::dump::appendStored(bytes, record.data(), record.size());
        zentrel::dump::Record parsed;
        auto result = zentrel::dump::parseRecord(bytes.data(), bytes.size(), parsed);
        if (result.status != zentrel::dump::ParseStatus::Ok || result.consumed != bytes.size())
            std::abort();
        const char* tags = message.TypeTags();
        if (parsed.address != message.AddressPattern() || parsed.types != (tags ? tags : ""))
            std::abort();
    }

private:
    std::string record, bytes;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static RecordChecker receiver;  // never set up: no socket, no thread
    if (size > 65536)
        return 0;
    receiver.ProcessPacket(
        reinterpret_cast<const char*>(data), static_cast<int>(size), IpEndpointName(0x7F000001, 57120));
    return 0;
}
