/*
 * A sender outside the list is dropped before the take line or the queue is touched. For a command
 * that passes, the take line is asked first, so that its tag is set before the base class queues
 * the message.
 */
#include "ControlReceiver.h"

#include <cstring>

ControlReceiver::ControlReceiver(std::shared_ptr<TakeLine> line, std::vector<SourcePrefix> allowed)
    : takes(std::move(line)), allowedSenders(std::move(allowed))
{
    setArrivalTimes(true);
}

ControlReceiver::~ControlReceiver()
{
    // Stops receiving while takes and allowedSenders still exist; the base destructor runs after
    // they are gone.
    stop();
}

void ControlReceiver::ProcessMessage(const osc::ReceivedMessage& message, const IpEndpointName& remoteEndpoint)
{
    // An IPv6 sender's endpoint holds address 0: it is matched by its own address, against IPv6 entries.
    const zentrel::dump::RawEndpoint* ipv6 = ipv6Sender();
    const bool allowed = ipv6 ? sourceAllowedIpv6(allowedSenders, ipv6->address6)
                              : sourceAllowed(allowedSenders, static_cast<std::uint32_t>(remoteEndpoint.address));
    if (!allowed) {
        ignored.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    const char* address = message.AddressPattern();
    if (takes && std::strcmp(address, "/START") == 0)
        setQueueTag(takes->start(packetArrival()));
    else if (takes && std::strcmp(address, "/STOP") == 0)
        setQueueTag(takes->stop(packetArrival()));
    ofxOscReceiver::ProcessMessage(message, remoteEndpoint);
}
