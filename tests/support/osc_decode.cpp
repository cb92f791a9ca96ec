/*
 * Turns OSC datagrams into readable text that a test can compare with an expected string. oscpack
 * checks the packet and supplies the address and type tags, then the project's own reader walks
 * the same bytes and hands each argument to a visitor that appends one token. Bundles are opened
 * recursively, each element being decoded as a datagram of its own. Failures come back as text
 * starting with "error: " in place of the message.
 */
#include "test_support.h"

#include "OscReader.h"
#include "osc/OscReceivedElements.h"

#include <cstdio>

namespace testsupport {

namespace {

// One token per argument: "i:7", "f:0.5", "s:head"; a tag without bytes as itself.
struct Tokens {
    // Refers to the caller's string, which must outlive the visitor.
    std::string& out;
    // The space goes in front, so tokens can follow the type tags directly: "/a ,i" and then "
    // i:7".
    void token(const std::string& t) { out += ' ' + t; }
    void real(const char* format, double v)
    {
        char buf[64];
        std::snprintf(buf, sizeof buf, format, v);
        token(buf);
    }
    void int32(std::int32_t v) { token("i:" + std::to_string(v)); }
    void int64(std::int64_t v) { token("h:" + std::to_string(v)); }
    // Nine significant digits tell any two floats apart, and seventeen do so for doubles, while a
    // short value stays short: 0.5 gives "f:0.5".
    void float32(float v) { real("f:%.9g", double(v)); }
    void float64(double v) { real("d:%.17g", v); }
    // Only the low byte counts, so the token is the character's value from 0 to 255.
    void character(std::uint32_t v) { token("c:" + std::to_string(v & 0xff)); }
    void string(std::string_view v) { token("s:" + std::string(v)); }
    void symbol(std::string_view v) { token("S:" + std::string(v)); }
    // Shows the number of bytes, not the content; blobs of equal size give equal tokens.
    void blob(std::string_view v) { token("b:" + std::to_string(v.size())); }
    void timeTag(std::uint64_t v) { token("t:" + std::to_string(v)); }
    void rgba(std::uint32_t v) { token("r:" + std::to_string(v)); }
    void midi(std::uint32_t v) { token("m:" + std::to_string(v)); }
    void boolean(bool v) { token(v ? "T" : "F"); }
    void nil() { token("N"); }
    void infinitum() { token("I"); }
    void arrayOpen() { token("["); }
    void arrayClose() { token("]"); }
};

// Collects the argument tokens. The text is appended and not reset, which suits the single message
// of a datagram that is not a bundle.
struct FirstMessage : zentrel::oscwire::PacketHandler {
    std::string out;
    void message(const zentrel::oscwire::MessageView& m) override
    {
        Tokens tokens{out};
        m.visitArguments(tokens);
    }
};

}  // namespace

// oscpack takes the datagram (its errors are the ones named); the values are read by osc/'s
// reader, whose tag table is checked against oscpack on its own (tests/osc).
std::string decodeOsc(const std::string& datagram)
{
    try {
        osc::ReceivedPacket packet(datagram.data(), osc::osc_bundle_element_size_t(datagram.size()));
        // A bundle has no single address; decodeOscElements() is the way to read one.
        if (packet.IsBundle())
            return "error: bundle";
        osc::ReceivedMessage m(packet);
        std::string out = m.AddressPattern();
        out += " ,";
        // The pointer can be null when the message carries no tags; the text then ends in " ,".
        out += m.TypeTags() ? m.TypeTags() : "";
        FirstMessage first;
        std::vector<zentrel::oscwire::Argument> arguments;
        zentrel::oscwire::ReadError error;
        if (!zentrel::oscwire::readPacket(
                datagram.data(), datagram.size(), zentrel::oscwire::recorderRules, first, arguments, error))
            return std::string("error: osc reader: ") + error.reason;
        return out + first.out;
    } catch (const osc::Exception& e) {
        return std::string("error: ") + e.what();
    }
}

std::vector<std::string> decodeOscElements(const std::string& datagram)
{
    try {
        osc::ReceivedPacket packet(datagram.data(), osc::osc_bundle_element_size_t(datagram.size()));
        // The braces make a list of one, so a plain message and a bundle look alike to the caller.
        if (!packet.IsBundle())
            return {decodeOsc(datagram)};
        std::vector<std::string> out;
        osc::ReceivedBundle bundle(packet);
        // Each element is copied and decoded by a call of its own, which also catches its own
        // oscpack errors. A bad element therefore adds one error entry at its place and its
        // neighbours are still decoded.
        for (auto e = bundle.ElementsBegin(); e != bundle.ElementsEnd(); ++e)
            for (const std::string& m : decodeOscElements(std::string(e->Contents(), size_t(e->Size()))))
                out.push_back(m);
        return out;
    } catch (const osc::Exception& e) {
        return {std::string("error: ") + e.what()};
    }
}

}  // namespace testsupport
