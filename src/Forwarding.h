#pragma once
// The recorder's --forward targets: their sockets opened at start-up, their
// summary lines at exit.

#include "CommandLine.h"
#include "PortGrid.h"
#include "UdpForwarder.h"

#include <memory>
#include <vector>

// Opens a connected socket per target into forwarder (null when there are none). False, after
// one line on standard error, when a socket cannot be had or a target is one of the grid's own
// ports on this machine, which would send every datagram round again.
bool openForwarding(
    const std::vector<ForwardTarget>& targets, const PortGrid& grid, std::shared_ptr<ofxOsc::UdpForwarder>& forwarder);

// One line per target: "zentrel: forward H:P: sent N, refused R, dropped D".
void printForwardSummary(const ofxOsc::UdpForwarder& forwarder);
