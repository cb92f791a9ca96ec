#pragma once

#include <cstddef>
#include <functional>

namespace ofxOsc {

// Delivers messages in datagram order up to the first malformed element; true if none.
bool walkPacket(
    const char* data, std::size_t size, const std::function<void(const char* message, std::size_t size)>& onMessage);

// True if [data, data+size) is one message that oscpack's ReceivedMessage walks safely.
bool isWellFormedMessage(const char* data, std::size_t size);

}  // namespace ofxOsc
