/*
 * Turns targets into the sockets of one forwarder at start-up and prints each target's figures at
 * the end. The forwarder is built aside and handed over only once every target has passed, so
 * after a failure the caller's pointer is null and never half filled. Each target must have been
 * resolved before, because its address fields are used here as they stand.
 */
#include "Forwarding.h"

#include "ofLog.h"
#include "ofUtils.h"

#include <arpa/inet.h>

bool openForwarding(
    const std::vector<ForwardTarget>& targets, const PortGrid& grid, std::shared_ptr<ofxOsc::UdpForwarder>& forwarder)
{
    forwarder.reset();
    if (targets.empty())
        return true;
    auto opened = std::make_shared<ofxOsc::UdpForwarder>();
    for (const ForwardTarget& target : targets) {
        const std::string name = "zentrel: forward " + ofEscapeControlChars(target.text) + ": ";
        sockaddr_in four{};
        four.sin_family = AF_INET;
        four.sin_addr.s_addr = htonl(target.address);
        four.sin_port = htons(target.port);
        sockaddr_in6 six{};
        six.sin6_family = AF_INET6;
        six.sin6_addr = target.address6;
        six.sin6_port = htons(target.port);
        six.sin6_scope_id = target.scope;
        // Both forms are filled and one is picked; the length given to addTarget has to follow the
        // same choice.
        const sockaddr& address
            = target.ipv6 ? reinterpret_cast<const sockaddr&>(six) : reinterpret_cast<const sockaddr&>(four);
        std::string error;
        if (!opened->addTarget(
                target.text, address, target.ipv6 ? sizeof six : static_cast<socklen_t>(sizeof four), error)) {
            ofStderrLine(name + error);
            return false;
        }
        // The target just added is the last one, hence the index. Both tests must hold: a grid
        // port on another machine is accepted, and so is a local port outside the grid.
        if (grid.contains(target.port) && opened->targetIsLocal(opened->targetCount() - 1)) {
            ofStderrLine(name + "a data port of this recorder; choose another");
            return false;
        }
    }
    forwarder = std::move(opened);
    return true;
}

void printForwardSummary(const ofxOsc::UdpForwarder& forwarder)
{
    for (std::size_t i = 0; i < forwarder.targetCount(); ++i) {
        const ofxOsc::UdpForwarder::Target& target = forwarder.target(i);
        ofStderrLine(
            "zentrel: forward " + ofEscapeControlChars(target.name) + ": " + ofxOsc::forwardFigures(target.counters));
    }
}
