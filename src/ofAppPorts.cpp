// ofApp's ports: those the settings and the command line give, the checks before any is
// bound, the port recorders and the control receiver.
#include "ofApp.h"

#include "OpenFileLimit.h"
#include "TcpListener.h"
#include "ofLog.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <limits>
#include <new>

namespace {
// Whether address (host byte order) is one of this machine's IPv4 addresses; all of
// 127.0.0.0/8 is. True when the list of addresses cannot be had: the bind then tells.
bool isLocalAddress(std::uint32_t address)
{
    if (address >> 24 == 127)
        return true;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return true;
    bool found = false;
    for (const ifaddrs* entry = list; entry && !found; entry = entry->ifa_next) {
        if (entry->ifa_addr && entry->ifa_addr->sa_family == AF_INET)
            found = ntohl(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr) == address;
    }
    ::freeifaddrs(list);
    return found;
}
}  // namespace

std::string ofApp::bindAddressText() const
{
    char text[INET_ADDRSTRLEN] = "";
    const in_addr address{htonl(bindAddress)};
    return ::inet_ntop(AF_INET, &address, text, sizeof text) ? text : "?";
}

std::int64_t ofApp::recorderPort(std::int32_t base, std::int64_t streamer, std::int64_t skeleton)
{
    return std::int64_t{base} + 100 * (streamer + 1) + skeleton;
}

void ofApp::applyCommandLinePorts()
{
    if (controlForced > 0)
        controlPort = controlForced;
    else if (!portList.empty())
        controlPort = -1;
}

std::int64_t ofApp::slotPort(std::int64_t k) const
{
    if (!portList.empty())
        return portList[static_cast<std::size_t>(k)];
    const std::int64_t perStreamer = std::int64_t{skeletonNum} + 1;
    return recorderPort(dataPort, k / perStreamer, k % perStreamer);
}

std::int64_t ofApp::plannedRecorderCount() const
{
    if (!portList.empty())
        return static_cast<std::int64_t>(portList.size());
    const std::string settingsText
        = "zentrel: skeletonnum " + std::to_string(skeletonNum) + " and streamersnum " + std::to_string(streamersNum);
    std::int64_t count = (std::int64_t{skeletonNum} + 1) * std::int64_t{streamersNum};
    const bool noGrid = std::int64_t{skeletonNum} + 1 <= 0 || streamersNum <= 0;
    if (noGrid && count == 0) {
        ofStderrLine(settingsText + " give no port recorders; no port is recorded");
    } else if (noGrid || count > std::numeric_limits<std::int32_t>::max()) {
        // Two negative factors give a positive product, yet no loop would set one of them up.
        ofStderrLine(settingsText + " give " + std::to_string(count) + " port recorders; refused, no port is recorded");
        count = 0;
    }
    return count;
}

bool ofApp::portsCanBeSetUp(const PortGrid& grid) const
{
    if (controlPort > 0 && grid.contains(controlPort)) {
        ofStderrLine("zentrel: control port " + std::to_string(controlPort) + ": also a data port; choose another");
        return false;
    }
    if (bindAddress != 0 && !isLocalAddress(bindAddress)) {
        ofStderrLine("zentrel: bind address " + bindAddressText() + ": not an address of this machine; choose another");
        return false;
    }
    const bool controlSocket = controlPort > 0 && controlPort <= PortGrid::maxPort;
    std::uint64_t others = (controlSocket ? 1 : 0) + forwards.size();
    if (tcp) {
        // A listener beside each UDP socket, and the connections the limits allow.
        const std::uint64_t listeners = grid.distinctPorts() + (controlSocket ? 1 : 0);
        others += listeners
            + std::min<std::uint64_t>(ofxOsc::TcpListener::maxInAll, listeners * ofxOsc::TcpListener::maxPerPort);
    }
    const std::string shortfall = openFileShortfall(grid.distinctPorts(), others);
    if (!shortfall.empty()) {
        ofStderrLine(shortfall);
        return false;
    }
    return true;
}

bool ofApp::createRecorders(std::int64_t count)
{
    // Recorders start out recording only when no control port decides.
    std::shared_ptr<ThreadedStream> initial = controlPort <= 0 ? recorderStream : nullptr;
    try {
        recorders.reset(new Zentrel[static_cast<std::size_t>(count)]);
    } catch (const std::bad_alloc&) {
        ofStderrLine(
            "zentrel: not enough memory for " + std::to_string(count) + " port recorders; no port is recorded");
        count = 0;
        recorders.reset(new Zentrel[0]);
    }
    recorderCount = static_cast<std::int32_t>(count);

    // A port the grid lists more than once is bound by its first slot; the others show it as such.
    std::vector<bool> bound(PortGrid::maxPort + 1), reported(PortGrid::maxPort + 1);
    for (std::int64_t k = 0; k < recorderCount; ++k) {
        const std::int64_t port = slotPort(k);
        const bool inRange = port >= 1 && port <= PortGrid::maxPort;
        prepareRecorder(recorders[k]);
        if (inRange && bound[port]) {
            if (!reported[port])
                ofStderrLine("zentrel: data port " + std::to_string(port)
                    + ": listed more than once in the grid; recorded once");
            reported[port] = true;
            recorders[k].setupDuplicate(port);
            continue;
        }
        if (inRange)
            bound[port] = true;
        recorders[k].setup(port, initial);
        if (recorders[k].setupLackedResource())
            return false;
        recorders[k].start();
    }
    return true;
}

bool ofApp::setupControlReceiver()
{
    if (takes)
        takes->watch(nullptr);
    controlReceiver.reset();
    if (controlPort <= 0)
        return true;
    controlReceiver = std::make_unique<ControlReceiver>(takes, controlFrom);
    controlReceiver->setLocalAddress(bindAddress);
    controlReceiver->setIpv6(ipv6);
    controlReceiver->setTcp(tcp);
    if (!controlReceiver->setup(controlPort) && controlReceiver->setupLackedResource()) {
        ofStderrLine("zentrel: control port " + std::to_string(controlPort) + ": " + controlReceiver->getLastError());
        return false;
    }
    if (controlReceiver->isListening() && !controlReceiver->getTcpProblem().empty())
        ofStderrLine("zentrel: control port " + std::to_string(controlPort)
            + ": tcp: " + controlReceiver->getTcpProblem() + "; commands over udp only");
    if (!controlReceiver->isListening())
        ofStderrLine("zentrel: control port " + std::to_string(controlPort) + ": "
            + (controlReceiver->portInUse() ? "in use by another program" : controlReceiver->getLastError())
            + "; running without remote control");
    // The recorders decide a datagram's take as soon as the control receiver has read past its arrival.
    if (controlReceiver->isListening())
        takes->watch(controlReceiver.get());
    else
        takes->noCommands();
    return true;
}

void ofApp::prepareRecorder(Zentrel& recorder) const
{
    recorder.setRawCapture(rawCapture);
    recorder.setTcp(tcp);
    // A socket bound to a unicast address would not get the groups' datagrams.
    recorder.setLocalAddress(multicastGroups.empty() ? bindAddress : 0);
    recorder.setIpv6(ipv6);
    recorder.setMulticast(multicastGroups, multicastInterface);
    recorder.setPrinter(printer.get());
    recorder.setFilter(filter);
    recorder.setForwarder(forwarder);
    recorder.setTakes(takes);
}
