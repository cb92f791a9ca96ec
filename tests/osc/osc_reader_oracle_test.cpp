// osc/'s reader against a plain byte-by-byte reading of the same rules, over random and
// mutated datagrams: the same verdict, reason and offset, the same bundles and messages in
// the same order, every argument at the same place, and the same argument list left behind.
#include "OscReader.h"
#include "osc_walk_test_support.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace zentrel::oscwire;

namespace {

// Where a view lies in the datagram, or "-" for one that points nowhere; then its bytes.
std::string place(const unsigned char* d, std::string_view v)
{
    // A null view and an empty view at a real position must not compare equal: the first gives
    // "-:", the second for instance "8:".
    const std::string at = v.data() ? std::to_string(reinterpret_cast<const unsigned char*>(v.data()) - d) : "-";
    return at + ":" + testsupport::hex(v.data(), v.size());
}

// Puts every compared field of a message into one line of text. The oracle and the handler both
// call it, so a field added here is compared on both sides. arguments must point at the message's
// own first argument, not at the start of a list kept across messages.
std::string describe(const unsigned char* d, const Message& m, const Argument* arguments)
{
    std::string s = "message " + std::to_string(m.offset) + "+" + std::to_string(m.size) + " depth "
        + std::to_string(m.depth) + " address " + place(d, m.address) + " tags " + (m.hasTypeTags ? "yes " : "no ")
        + place(d, m.typeTags) + " first " + std::to_string(m.firstArgument) + " trailing " + place(d, m.trailing)
        + " args";
    // For an int at offset 8 this adds "i@8+4": tag, offset in the datagram, size.
    for (std::size_t k = 0; k < m.argumentCount; ++k)
        s += " " + std::string(1, arguments[k].tag) + "@" + std::to_string(arguments[k].offset) + "+"
            + std::to_string(arguments[k].size);
    return s;
}

struct Outcome {
    bool ok = false;
    std::string error;  // reason and offset
    // Bundle starts, bundle ends and messages in the order they were reported, including those
    // that came before a refusal.
    std::vector<std::string> events;
    // Compared after refusals too, so the reader has to leave the same partly filled list as the
    // oracle.
    std::vector<std::string> left;  // the argument list after the read

    bool operator==(const Outcome& o) const
    {
        return ok == o.ok && error == o.error && events == o.events && left == o.left;
    }
};

std::vector<std::string> listed(const std::vector<Argument>& arguments)
{
    std::vector<std::string> out;
    for (const Argument& a : arguments)
        out.push_back(std::string(1, a.tag) + "@" + std::to_string(a.offset) + "+" + std::to_string(a.size));
    return out;
}

// Used by gtest to print both outcomes when the comparison fails.
std::ostream& operator<<(std::ostream& os, const Outcome& o)
{
    os << (o.ok ? "accepted" : "refused: " + o.error) << "\n";
    for (const std::string& e : o.events)
        os << "  " << e << "\n";
    os << "  left:";
    for (const std::string& a : o.left)
        os << " " << a;
    return os;
}

// The rules read one byte at a time, recursing into bundles.
class Oracle {
public:
    // Keeps the pointer and a reference to the rules, so both must outlive the object. Use one
    // Oracle per read: events and arguments are never reset at the start.
    Oracle(const unsigned char* d, const ReadRules& rules) : d(d), rules(rules) { }

    // The size test comes first because the rest relies on it: with a multiple of 4, whole groups
    // can be read up to the end without passing it.
    Outcome read(std::size_t size)
    {
        Outcome o;
        if (size == 0)
            o.ok = fail("empty datagram", 0);
        else if (size % 4 != 0)
            o.ok = fail("size not a multiple of 4", 0);
        else
            o.ok = d[0] == '#' ? bundle(0, size, 0) : message(0, size, 0);
        o.error = o.ok ? "" : error;
        o.events = events;
        o.left = listed(arguments);
        return o;
    }

private:
    // Returns false so that a caller can report and leave in one statement. Each caller passes the
    // false on at once, so the first fault found is the one kept.
    bool fail(const std::string& why, std::size_t at)
    {
        error = why + " at " + std::to_string(at);
        return false;
    }
    // Past the string at pos: the first 4-byte group that starts (the first group only) or
    // ends with NUL.
    std::size_t stringEnd(std::size_t pos, std::size_t end) const
    {
        // Needs pos and end a multiple of 4 apart, as d[q + 3] is read without a check. "abcd"
        // followed by four NULs ends at pos + 8; "a\0bc" does not end at its inner NUL. 0 can mean
        // failure because a found end is at least 4.
        for (std::size_t q = pos; q < end; q += 4)
            if ((q == pos && d[q] == 0) || d[q + 3] == 0)
                return q + 4;
        return 0;
    }
    // Reads to the first NUL without a bound, so call it only after stringEnd has found an end.
    // The view may be shorter than the groups it occupies: "a\0bc" gives "a".
    std::string_view text(std::size_t pos) const { return std::string_view(reinterpret_cast<const char*>(d + pos)); }
    std::string_view bytes(std::size_t from, std::size_t to) const
    {
        return std::string_view(reinterpret_cast<const char*>(d + from), to - from);
    }

    bool message(std::size_t at, std::size_t size, std::size_t depth)
    {
        // Reached only from a bundle, for an element of size 0; read has already refused an empty
        // datagram.
        if (size == 0)
            return fail("empty message", at);
        const std::size_t end = at + size;
        const std::size_t tags = stringEnd(at, end);
        if (tags == 0)
            return fail("address pattern not terminated", at);
        // Placed after the address check, so a message with an unterminated address leaves the
        // previous message's arguments in the list. Moving it would change what is compared as
        // left.
        if (!rules.keepArguments)
            arguments.clear();
        Message m;
        m.offset = at;
        m.size = size;
        m.depth = depth;
        m.address = text(at);
        // Stays 0 unless keepArguments lets the list grow across messages.
        m.firstArgument = arguments.size();
        if (tags < end) {
            if (d[tags] != ',')
                return fail("type tags not present", tags);
            m.hasTypeTags = true;
            // A comma followed by NUL means no tags. The group ends there whatever its last two
            // bytes hold, so ",\0XY" counts as 4 bytes and the rest is trailing.
            if (d[tags + 1] == 0) {
                m.trailing = bytes(tags + 4, end);
            } else {
                const std::size_t values = stringEnd(tags, end);
                if (values == 0)
                    return fail("type tags not terminated", tags);
                // The comma is skipped, so tag i lies at datagram offset tags + 1 + i, the place
                // reported for a bad tag.
                m.typeTags = text(tags + 1);
                std::size_t next = values;
                if (!read(m.typeTags, tags + 1, next, end))
                    return false;
                m.trailing = bytes(next, end);
            }
        }
        m.argumentCount = arguments.size() - m.firstArgument;
        // Pushed only once all arguments were read: a refused message gives no event, although
        // arguments read before its fault remain in the list.
        events.push_back(describe(d, m, arguments.data() + m.firstArgument));
        return true;
    }

    // Reads the values for tags starting at next and moves next past them. at is the offset of the
    // first tag, used only for errors. next never passes end, which keeps end - next from
    // wrapping.
    bool read(std::string_view tags, std::size_t at, std::size_t& next, std::size_t end)
    {
        std::size_t arrays = 0;
        for (std::size_t i = 0; i < tags.size(); ++i) {
            const char t = tags[i];
            const std::string_view fixed4 = "ifcrm", fixed8 = "hdt", none = "TFNI";
            Argument a{t, next, 0};
            if (t == '[') {
                // With a limit of 2, the third bracket of "[[[" is refused.
                if (++arrays > rules.maxNesting)
                    return fail("arrays nested too deep", at + i);
            } else if (t == ']') {
                if (arrays == 0)
                    return fail("']' without '['", at + i);
                --arrays;
            } else if (fixed4.find(t) != fixed4.npos || fixed8.find(t) != fixed8.npos) {
                a.size = fixed4.find(t) != fixed4.npos ? 4 : 8;
                if (end - next < a.size)
                    return fail("argument runs past the end", next);
                next += a.size;
            } else if (t == 's' || t == 'S') {
                const std::size_t after = stringEnd(next, end);
                if (after == 0)
                    return fail("string argument not terminated", next);
                // The size leaves out NUL and padding: "abc" counts 3 while next moves by 4.
                a.size = text(next).size();
                next = after;
            } else if (t == 'b') {
                if (end - next < 4)
                    return fail("argument runs past the end", next);
                a.size = read32(d + next);
                // The padded length needs no test of its own: end - next is a multiple of 4, so if
                // the count and the bytes fit, rounding up fits as well.
                if (a.size + 4 > end - next)
                    return fail("blob runs past the end", next);
                // The argument starts after the count, while a failure above is reported at the
                // count. A blob of 5 bytes moves next by 4 + 8 = 12.
                a.offset = next + 4;
                next += 4 + (a.size + 3) / 4 * 4;
            } else if (none.find(t) == none.npos) {
                return fail("unknown type tag", at + i);
            }
            // Brackets and tags without data are listed too, with size 0 and the offset where the
            // next value would begin.
            arguments.push_back(a);
        }
        // Reported just past the last tag, since no single bracket is known to be at fault.
        if (arrays != 0)
            return fail("'[' without ']'", at + tags.size());
        return true;
    }

    // The element at pos sized n, ending by end.
    bool element(std::size_t pos, std::size_t end, std::size_t& n)
    {
        // Presence, then alignment, then range; the order decides which reason is reported when
        // several apply. All three give the offset of the size field.
        if (end - pos < 4)
            return fail("bundle element size missing", pos);
        n = read32(d + pos);
        if (n % 4 != 0)
            return fail("bundle element size not a multiple of 4", pos);
        if (n + 4 > end - pos)
            return fail("bundle element runs past its bundle", pos);
        return true;
    }

    bool bundle(std::size_t at, std::size_t size, std::size_t depth)
    {
        if (size < bundleHeaderSize || size % 4 != 0 || std::memcmp(d + at, "#bundle", 8) != 0)
            return fail("not a bundle header", at);
        // The outermost bundle has depth 0, so a limit of 2 admits depths 0 and 1.
        if (depth >= rules.maxNesting)
            return fail("bundles nested too deep", at);
        const std::size_t end = at + size;
        std::size_t n = 0;
        // With framesFirst the size fields are checked before any event, so one bad size hides the
        // whole bundle. Without it the loop is skipped, and the start event and earlier elements
        // are reported before the fault is met.
        for (std::size_t pos = at + bundleHeaderSize; rules.framesFirst && pos < end; pos += 4 + n)
            if (!element(pos, end, n))
                return false;
        events.push_back("bundle " + std::to_string(depth) + " " + std::to_string(read64(d + at + 8)));
        for (std::size_t pos = at + bundleHeaderSize; pos < end; pos += n) {
            if (!element(pos, end, n))
                return false;
            pos += 4;
            // The test n > 0 keeps d[pos] from being read for an empty last element, where pos is
            // the end of the datagram and, with the placement used here, the guard page. Such an
            // element goes to message, which refuses it.
            if (n > 0 && d[pos] == '#' ? !bundle(pos, n, depth + 1) : !message(pos, n, depth + 1))
                return false;
        }
        events.push_back("end " + std::to_string(depth));
        return true;
    }

    const unsigned char* d;
    const ReadRules& rules;
    std::string error;
    std::vector<std::string> events;
    std::vector<Argument> arguments;
};

// Writes bundle events in the same wording as Oracle::bundle; the two must change together, as the
// strings are compared directly.
struct Events : PacketHandler {
    std::vector<std::string> events;
    void bundleStart(std::size_t depth, std::uint64_t timeTag) override
    {
        events.push_back("bundle " + std::to_string(depth) + " " + std::to_string(timeTag));
    }
    void bundleEnd(std::size_t depth) override { events.push_back("end " + std::to_string(depth)); }
    void message(const MessageView& m) override { events.push_back(describe(m.datagram, m.message, m.arguments)); }
};

// The reader's outcome; the argument list starts with leftovers of an earlier read.
Outcome readerOutcome(const unsigned char* d, std::size_t size, const ReadRules& rules)
{
    Events handler;
    // The oracle starts with an empty list, so these three entries must be gone after every read,
    // even one refused for its size.
    std::vector<Argument> arguments(3, Argument{'x', 1, 2});
    ReadError error;
    Outcome o;
    o.ok = readPacket(d, size, rules, handler, arguments, error);
    o.error = o.ok ? "" : std::string(error.reason) + " at " + std::to_string(error.offset);
    o.events = handler.events;
    o.left = listed(arguments);
    return o;
}

using Rng = std::mt19937;

// An OSC string of n bytes from alphabet, padded; now and then a padding byte that only
// the group's last byte has to be NUL for.
void putString(std::string& out, Rng& rng, std::size_t n, const char* alphabet)
{
    const std::size_t letters = std::strlen(alphabet);
    for (std::size_t i = 0; i < n; ++i)
        out += alphabet[rng() % letters];
    out += '\0';
    // Padding is counted from the start of out, so out must be a multiple of 4 long on entry. A
    // 'p' in the middle of the group is allowed; as its last byte it makes the string run on into
    // the next group.
    while (out.size() % 4 != 0)
        out += rng() % 8 == 0 ? 'p' : '\0';
    if (rng() % 16 == 0)
        out[out.size() - 1] = 'q';  // not terminated where it seems
}

std::string randomMessage(Rng& rng)
{
    std::string m;
    putString(m, rng, rng() % 24, "/abcxyz0123456789");
    const int form = int(rng() % 16);
    if (form == 0)
        return m;  // no type tags
    if (form == 1)
        return m + std::string(",\0\0\0", 4) + std::string(4 * (rng() % 3), 'z');
    std::string tags = ",";
    // Repeated letters make ints and floats more frequent. Brackets are drawn without balance and
    // '?' is no known tag, so these messages also supply refusals before any mutation.
    for (std::size_t n = rng() % 14; n > 0; --n)
        tags += "iiiiffffhdcsSbtrmTFNI[]?"[rng() % 25];
    // Collected apart because the values follow the whole tag string. Each branch below leaves the
    // length a multiple of 4, as putString requires.
    std::string values;
    for (std::size_t i = 1; i < tags.size(); ++i) {
        const char t = tags[i];
        if (std::strchr("ifcrm", t))
            values += testsupport::be32(rng());
        else if (std::strchr("hdt", t))
            values += testsupport::be32(rng()) + testsupport::be32(rng());
        else if (t == 's' || t == 'S')
            putString(values, rng, rng() % 13, "abc");
        else if (t == 'b') {
            const std::size_t n = rng() % 9;
            values += testsupport::be32(std::uint32_t(n)) + std::string(n, char(rng()));
            // Pads count and bytes together: 5 bytes give 4 + 5 = 9, resized to 12.
            values.resize((values.size() + 3) / 4 * 4, '\0');
        }
    }
    m += tags + '\0';
    m.resize((m.size() + 3) / 4 * 4, rng() % 8 == 0 ? 'p' : '\0');
    // One message in four gets 4 extra zero bytes, which a reader should report as trailing.
    return m + values + std::string(4 * (rng() % 4 == 0), '\0');
}

std::string randomBundle(Rng& rng, int depth)
{
    std::string b = std::string("#bundle\0", 8) + testsupport::be32(rng()) + testsupport::be32(rng());
    for (std::size_t n = rng() % 6; n > 0; --n) {
        // Nests up to four bundles, depth 0 to 3. The size written in front is the true one, so
        // wrong sizes come from mutation.
        const std::string e = depth < 3 && rng() % 4 == 0 ? randomBundle(rng, depth + 1) : randomMessage(rng);
        b += testsupport::be32(std::uint32_t(e.size())) + e;
    }
    return b;
}

TEST(OscReaderOracle, RandomAndMutatedDatagramsReadAlike)
{
    Rng rng(20261221);
    testsupport::GuardedBuffer guarded(1 << 14);
    // Bundles from randomBundle nest up to four deep, so the limits 2 and 1 are exceeded even by
    // packets that were not damaged.
    const ReadRules rules[] = {recorderRules, displayRules, ReadRules{2, false, false}, ReadRules{1, true, true}};
    int accepted = 0, refused = 0;
    for (int round = 0; round < 30000; ++round) {
        std::string d = rng() % 3 == 0 ? randomMessage(rng) : randomBundle(rng, 0);
        if (rng() % 2 == 0)
            d = testsupport::mutatedDatagram(d, rng);
        // Gives lengths that are not a multiple of 4 to an otherwise unchanged packet.
        if (rng() % 64 == 0 && !d.empty())
            d.pop_back();
        if (d.size() > guarded.capacity())
            continue;
        // Against the guard page: a read past the end faults.
        const auto* placed = reinterpret_cast<const unsigned char*>(guarded.atEnd(d.data(), d.size()));
        for (const ReadRules& r : rules) {
            const Outcome expected = Oracle(placed, r).read(d.size());
            const Outcome found = readerOutcome(placed, d.size(), r);
            // Stops at the first difference, with the datagram in hex so that it can be replayed.
            ASSERT_EQ(found, expected) << "round " << round << " max nesting " << r.maxNesting << "\n"
                                       << testsupport::hex(d.data(), d.size());
            // Counted per rule set: 30000 rounds under 4 sets give at most 120000 verdicts, and
            // more than 20000 must fall on each side.
            accepted += found.ok;
            refused += !found.ok;
        }
    }
    // Both verdicts must be common for the comparison to mean anything.
    EXPECT_GT(accepted, 20000);
    EXPECT_GT(refused, 20000);
}

}  // namespace
