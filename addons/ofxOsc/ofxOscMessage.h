#pragma once
// One queued OSC message: its address and sender. The queue keeps no arguments
// (the commands it carries ignore them), so a flood costs no more than its addresses.

#include <cstddef>
#include <cstdint>
#include <string>

class ofxOscMessage {
public:
    void clear();

    const std::string& getAddress() const { return address; }
    void setAddress(const std::string& value) { address = value; }
    const std::string& getRemoteHost() const { return remoteHost; }
    int getRemotePort() const { return remotePort; }
    void setRemoteEndpoint(const std::string& host, int port);

    // What the receiver that queued it noted with it; 0 by default.
    std::uint64_t getTag() const { return tag; }
    void setTag(std::uint64_t value) { tag = value; }

    // Always 0: arguments are not copied into the queue.
    std::size_t getNumArgs() const { return 0; }

private:
    std::string address;
    std::string remoteHost;
    int remotePort = 0;
    std::uint64_t tag = 0;
};
