#pragma once
// OSC type tags. visitTag() is the one place that says what each tag is; the table of
// sizes, names and dump fields below is derived from it at compile time.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zentrel::oscwire {

// What an argument of a tag takes in a message after the type tag string.
enum class Size : unsigned char {
    unknown,     // not a tag this system knows
    none,        // T F N I: no bytes
    four,        // i f c r m
    eight,       // h d t
    string,      // s S: NUL-terminated, padded to a multiple of four
    blob,        // b: 4-byte size, then that many bytes, padded
    arrayOpen,   // [
    arrayClose,  // ]
};

// Calls the visitor's member for tag with the value source's reading of it; false (and no
// call) for a tag this system does not know. Visitor members: int32 int64 float32 float64
// character(uint32) string symbol blob(string_view) timeTag(uint64) rgba midi(uint32)
// boolean(bool) nil infinitum arrayOpen arrayClose. Source members: the same names for the
// tags with bytes, returning the value.
template <typename Source, typename Visitor> constexpr bool visitTag(char tag, Source& source, Visitor& visitor)
{
    switch (tag) {
    case 'i':
        visitor.int32(source.int32());
        return true;
    case 'h':
        visitor.int64(source.int64());
        return true;
    case 'f':
        visitor.float32(source.float32());
        return true;
    case 'd':
        visitor.float64(source.float64());
        return true;
    case 'c':
        visitor.character(source.character());
        return true;
    case 's':
        visitor.string(source.string());
        return true;
    case 'S':
        visitor.symbol(source.symbol());
        return true;
    case 'b':
        visitor.blob(source.blob());
        return true;
    case 't':
        visitor.timeTag(source.timeTag());
        return true;
    case 'r':
        visitor.rgba(source.rgba());
        return true;
    case 'm':
        visitor.midi(source.midi());
        return true;
    case 'T':
        visitor.boolean(true);
        return true;
    case 'F':
        visitor.boolean(false);
        return true;
    case 'N':
        visitor.nil();
        return true;
    case 'I':
        visitor.infinitum();
        return true;
    case '[':
        visitor.arrayOpen();
        return true;
    case ']':
        visitor.arrayClose();
        return true;
    default:
        return false;
    }
}

// A visitor that ignores everything: derive from it and hide the members that matter.
struct IgnoreArguments {
    constexpr void int32(std::int32_t) { }
    constexpr void int64(std::int64_t) { }
    constexpr void float32(float) { }
    constexpr void float64(double) { }
    constexpr void character(std::uint32_t) { }
    constexpr void string(std::string_view) { }
    constexpr void symbol(std::string_view) { }
    constexpr void blob(std::string_view) { }
    constexpr void timeTag(std::uint64_t) { }
    constexpr void rgba(std::uint32_t) { }
    constexpr void midi(std::uint32_t) { }
    constexpr void boolean(bool) { }
    constexpr void nil() { }
    constexpr void infinitum() { }
    constexpr void arrayOpen() { }
    constexpr void arrayClose() { }
};

// A source of zero values, for visiting a tag without a message.
struct NoValues {
    constexpr std::int32_t int32() { return 0; }
    constexpr std::int64_t int64() { return 0; }
    constexpr float float32() { return 0; }
    constexpr double float64() { return 0; }
    constexpr std::uint32_t character() { return 0; }
    constexpr std::string_view string() { return {}; }
    constexpr std::string_view symbol() { return {}; }
    constexpr std::string_view blob() { return {}; }
    constexpr std::uint64_t timeTag() { return 0; }
    constexpr std::uint32_t rgba() { return 0; }
    constexpr std::uint32_t midi() { return 0; }
};

struct TagInfo {
    Size size = Size::unknown;
    const char* name = "";   // "int32", "symbol", ...; "" for an unknown tag
    bool hasValue = false;   // the dump writes a value field for it (i h f d c s)
    bool valueLost = false;  // it has bytes in a message that the dump drops (S b t r m)
};

namespace detail {

// What the dump keeps of each kind of argument: the value of the numbers, the character
// and the string; of the others only the tag.
struct Describe {
    TagInfo info;
    constexpr void set(Size size, const char* name, bool kept)
    {
        info = TagInfo{
            size, name, kept, !kept && size != Size::none && size != Size::arrayOpen && size != Size::arrayClose};
    }
    constexpr void int32(std::int32_t) { set(Size::four, "int32", true); }
    constexpr void int64(std::int64_t) { set(Size::eight, "int64", true); }
    constexpr void float32(float) { set(Size::four, "float32", true); }
    constexpr void float64(double) { set(Size::eight, "float64", true); }
    constexpr void character(std::uint32_t) { set(Size::four, "char", true); }
    constexpr void string(std::string_view) { set(Size::string, "string", true); }
    constexpr void symbol(std::string_view) { set(Size::string, "symbol", false); }
    constexpr void blob(std::string_view) { set(Size::blob, "blob", false); }
    constexpr void timeTag(std::uint64_t) { set(Size::eight, "timetag", false); }
    constexpr void rgba(std::uint32_t) { set(Size::four, "rgba", false); }
    constexpr void midi(std::uint32_t) { set(Size::four, "midi", false); }
    constexpr void boolean(bool value) { set(Size::none, value ? "true" : "false", false); }
    constexpr void nil() { set(Size::none, "nil", false); }
    constexpr void infinitum() { set(Size::none, "infinitum", false); }
    constexpr void arrayOpen() { set(Size::arrayOpen, "array begin", false); }
    constexpr void arrayClose() { set(Size::arrayClose, "array end", false); }
};

constexpr std::array<TagInfo, 256> makeTagTable()
{
    std::array<TagInfo, 256> table{};
    for (int c = 0; c < 256; ++c) {
        NoValues none;
        Describe describe;
        if (visitTag(static_cast<char>(c), none, describe))
            table[static_cast<std::size_t>(c)] = describe.info;
    }
    return table;
}

inline constexpr std::array<TagInfo, 256> tagTable = makeTagTable();

}  // namespace detail

constexpr const TagInfo& typeTag(char tag)
{
    return detail::tagTable[static_cast<unsigned char>(tag)];
}

// Tags whose value is stored in the dump: i h f d c s.
constexpr bool tagHasValue(char tag)
{
    return typeTag(tag).hasValue;
}

// Tags an OSC 1.0 message can carry (plus the common extensions).
constexpr bool isKnownTag(char tag)
{
    return typeTag(tag).size != Size::unknown;
}

// Tags with bytes in the message that the dump drops: such a message cannot be replayed as is.
constexpr bool tagValueLost(char tag)
{
    return typeTag(tag).valueLost;
}

// The tags whose value is lost, in the order replay's summary names them.
inline constexpr std::string_view lostTags = "Sbtrm";

namespace detail {
constexpr bool listsTheLostTags(std::string_view list)
{
    std::size_t lost = 0;
    for (int c = 1; c < 256; ++c)
        lost += tagValueLost(static_cast<char>(c));
    for (std::size_t i = 0; i < list.size(); ++i)
        if (!tagValueLost(list[i]) || list.find(list[i]) != i)
            return false;
    return lost == list.size();
}
static_assert(listsTheLostTags(lostTags), "lostTags lists each tag whose value is lost, once");
}  // namespace detail

}  // namespace zentrel::oscwire
