#pragma once
// The lines of --print: each recorded message of a datagram as zentrel-cat shows a raw capture,
// "TIME PORT SENDER:PORT " and the display decoder's text of the message. A bundle's messages
// get a line each, without the bundle lines ("#bundle TIMETAG") or their indentation. The only
// file of the recorder that uses the display decoder.

#include "RawDatagram.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

class LiveLine {
public:
    // What a line says besides the message, and how many of the datagram's messages were recorded.
    struct Head {
        zentrel::dump::RawTime time;
        zentrel::dump::RawEndpoint sender;
        std::uint32_t port = 0;
        std::uint32_t messages = 0;
    };

    LiveLine();
    ~LiveLine();
    LiveLine(const LiveLine&) = delete;
    LiveLine& operator=(const LiveLine&) = delete;

    // Appends one line, with its line feed, for each of the first head.messages messages of the
    // datagram, in order, as the recorder's walk delivers them; returns how many.
    std::size_t append(std::string& out, const Head& head, const unsigned char* data, std::size_t size);
    // Bytes the decoder's reused buffers hold.
    std::size_t storageBytes() const;

private:
    struct Scratch;
    std::unique_ptr<Scratch> scratch;
};
