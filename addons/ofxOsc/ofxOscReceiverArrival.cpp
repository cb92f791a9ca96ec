// ofxOscReceiver's arrival times: the receive time of the packet being handled, and how far the receive
// thread has read, as other threads ask it.
#include "ofxOscReceiver.h"

#include <poll.h>
#include <sys/ioctl.h>

#include <ctime>

std::int64_t ofxOscReceiver::wallClock()
{
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

bool ofxOscReceiver::awaitDatagram(long timeoutMicros, std::int64_t callStart)
{
    // Waits without taking the datagram, so that handledThroughNow() can tell an empty socket from a
    // datagram on its way through this thread.
    handledThrough.store(callStart);
    idle.store(true);
    pollfd waiting{socketFd, POLLIN, 0};
    const int ready = ::poll(&waiting, 1, timeoutMicros != 0 ? static_cast<int>(timeoutMicros / 1000) : -1);
    idle.store(false);
    return ready != 0;
}

void ofxOscReceiver::ProcessPacketAt(
    const char* data, int size, const IpEndpointName& remoteEndpoint, std::int64_t arrivalTime)
{
    arrival = arrivalTime;
    arrivalKnown = true;
    try {
        ProcessPacket(data, size, remoteEndpoint);
    } catch (...) {
        arrivalKnown = false;
        throw;
    }
    arrivalKnown = false;
}

std::int64_t ofxOscReceiver::handledThroughNow() const
{
    const std::int64_t now = wallClock();
    if (!running.load())
        return now;
    // The thread takes a datagram only after it has cleared idle: still idle after the queue was seen
    // empty, it has handed on everything that reached the socket before now. A datagram stamped on
    // arrival can still be on its way there, in the kernel's backlog of another CPU (two sends of one
    // thread may be delivered out of order; on loopback the stamp is taken as it is sent, and a virtual
    // CPU held off by its host queues it milliseconds later): what it vouches for ends inFlight before.
    constexpr std::int64_t inFlight = 20'000'000;
    int queued = 0;
    if (::ioctl(socketFd, FIONREAD, &queued) == 0 && queued == 0 && idle.load())
        return now - inFlight;
    return handledThrough.load() - inFlight;
}

bool ofxOscReceiver::hasQueuedDatagrams() const
{
    int queued = 0;
    return running.load() && ::ioctl(socketFd, FIONREAD, &queued) == 0 && queued > 0;
}

std::int64_t ofxOscReceiver::packetArrival() const
{
    return arrivalKnown ? arrival : wallClock();
}
