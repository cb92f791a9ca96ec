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
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(target.address);
        address.sin_port = htons(target.port);
        std::string error;
        if (!opened->addTarget(target.text, address, error)) {
            ofStderrLine(name + error);
            return false;
        }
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
