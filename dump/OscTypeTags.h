#pragma once
// The one table of OSC type tags: what each takes in an OSC message and
// whether the dump writes a value field for it.

#include <array>

namespace zentrel::dump {

// Bytes an argument takes in the message after the type tag string.
enum class OscSize : unsigned char {
    unknown,     // not a tag this system knows
    none,        // T F N I: no bytes
    four,        // i f c r m
    eight,       // h t d
    string,      // s S: NUL-terminated, padded to a multiple of four
    blob,        // b: 4-byte size, then that many bytes, padded
    arrayOpen,   // [
    arrayClose,  // ]
};

struct TypeTag {
    OscSize size = OscSize::unknown;
    bool written = false;  // the dump has a value field for it
};

namespace detail {
constexpr std::array<TypeTag, 256> makeTypeTags()
{
    std::array<TypeTag, 256> t{};
    auto set = [&t](char tag, OscSize size, bool written) {
        t[static_cast<unsigned char>(tag)] = TypeTag{size, written};
    };
    set('i', OscSize::four, true);
    set('f', OscSize::four, true);
    set('c', OscSize::four, true);
    set('r', OscSize::four, false);
    set('m', OscSize::four, false);
    set('h', OscSize::eight, true);
    set('d', OscSize::eight, true);
    set('t', OscSize::eight, false);
    set('s', OscSize::string, true);
    set('S', OscSize::string, false);
    set('b', OscSize::blob, false);
    set('T', OscSize::none, false);
    set('F', OscSize::none, false);
    set('N', OscSize::none, false);
    set('I', OscSize::none, false);
    set('[', OscSize::arrayOpen, false);
    set(']', OscSize::arrayClose, false);
    return t;
}
inline constexpr std::array<TypeTag, 256> typeTags = makeTypeTags();
}  // namespace detail

constexpr TypeTag typeTag(char tag)
{
    return detail::typeTags[static_cast<unsigned char>(tag)];
}

// Tags whose value is stored in the dump: i h f d c s.
constexpr bool tagHasValue(char tag)
{
    return typeTag(tag).written;
}

// Tags an OSC 1.0 message can carry (plus the common extensions).
constexpr bool isKnownTag(char tag)
{
    return typeTag(tag).size != OscSize::unknown;
}

// Tags with bytes in the message that the dump drops (S b t r m): such a
// message cannot be replayed as is.
constexpr bool tagValueLost(char tag)
{
    const TypeTag t = typeTag(tag);
    return !t.written
        && (t.size == OscSize::four || t.size == OscSize::eight || t.size == OscSize::string
            || t.size == OscSize::blob);
}

}  // namespace zentrel::dump
