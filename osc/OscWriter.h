#pragma once
// The encoder of OSC packets: messages, and bundles around them. Its argument members are
// those of a visitTag() visitor, so a visit with any value source writes the arguments.
// Errors: none; the caller bounds the size it sends.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zentrel::oscwire {

class Writer {
public:
    // Starts a new packet.
    void clear();

    void beginBundle(std::uint64_t timeTag);
    void endBundle();
    // Up to the address's first NUL, as OSC strings end there.
    void beginMessage(std::string_view address);
    void endMessage();

    void int32(std::int32_t value);
    void int64(std::int64_t value);
    void float32(float value);
    void float64(double value);
    void character(std::uint32_t value);  // the four bytes, as sent
    void string(std::string_view value);  // up to the first NUL
    void symbol(std::string_view value);
    void blob(std::string_view value);
    void timeTag(std::uint64_t value);
    void rgba(std::uint32_t value);
    void midi(std::uint32_t value);
    void boolean(bool value);
    void nil();
    void infinitum();
    void arrayOpen();
    void arrayClose();

    // The packet so far; whole once every message and bundle begun has ended.
    const std::string& bytes() const { return out; }

private:
    void tag(char t) { tags += t; }
    // An argument of tag t: four or eight bytes big-endian, or an OSC string.
    void word32(char t, std::uint32_t value);
    void word64(char t, std::uint64_t value);
    void text(char t, std::string_view value);
    void beginElement();
    void endElement();

    std::string out;
    std::string tags;  // of the open message, after its comma
    std::string arguments;
    std::vector<std::size_t> sizeFields;  // of the open elements; SIZE_MAX for one outside bundles
    std::size_t bundles = 0;              // open bundles
};

}  // namespace zentrel::oscwire
