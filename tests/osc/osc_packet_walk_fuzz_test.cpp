/*
 * Encodes 96 random OSC packets, damages copies of them and runs the packet walk over each result
 * until 200000 have passed or one fails. A single generator with a fixed seed feeds the encoding
 * first, then the choice of packet and the mutations, so an added draw shifts the mutants that
 * follow. Each mutant is walked at both ends of a guarded buffer, and the two walks must agree on
 * verdict and slices. The slices are then held against the single-message check and against
 * oscpack.
 */
#include "OscReader.h"
#include "osc_walk_test_support.h"
#include "test_support.h"

#include "osc/OscOutboundPacketStream.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using Rng = std::mt19937;

// Gives 0 to n - 1. n must not be 0, because the modulo would divide by it; mutate refills an
// empty datagram before passing its size here.
std::uint32_t below(Rng& rng, std::uint32_t n)
{
    return std::uint32_t(rng() % n);
}

void writeRandomMessage(osc::OutboundPacketStream& p, Rng& rng)
{
    static const char kTags[] = "ihfdcsSbTFNItrm[]";
    static const char kBytes[] = "abcdefghij";
    const std::string address = "/" + std::string(kBytes, below(rng, 10));
    p << osc::BeginMessage(address.c_str());
    // Counts arrays begun and not yet ended, so that a drawn ']' with nothing to close is dropped
    // and bracket errors come from mutate alone.
    int open = 0;
    for (std::uint32_t n = below(rng, 9); n > 0; --n) {
        const std::string text(kBytes, below(rng, 10));
        switch (kTags[below(rng, sizeof kTags - 1)]) {
        case 'i':
            p << osc::int32(rng());
            break;
        case 'h':
            p << osc::int64(rng());
            break;
        case 'f':
            p << 0.25f;
            break;
        case 'd':
            p << 0.5;
            break;
        case 'c':
            p << 'c';
            break;
        case 's':
            p << text.c_str();
            break;
        case 'S':
            p << osc::Symbol(text.c_str());
            break;
        case 'b':
            // text has at most 9 bytes and kBytes holds 10 letters, so the blob reads within the
            // array.
            p << osc::Blob(kBytes, osc::osc_bundle_element_size_t(text.size()));
            break;
        case 'T':
            p << true;
            break;
        case 'F':
            p << false;
            break;
        case 'N':
            p << osc::OscNil;
            break;
        case 'I':
            p << osc::Infinitum;
            break;
        case 't':
            p << osc::TimeTag(rng());
            break;
        case 'r':
            p << osc::RgbaColor(rng());
            break;
        case 'm':
            p << osc::MidiMessage(rng());
            break;
        case '[':
            p << osc::BeginArray;
            ++open;
            break;
        case ']':
            if (open > 0) {
                p << osc::EndArray;
                --open;
            }
            break;
        }
    }
    for (; open > 0; --open)
        p << osc::EndArray;
    p << osc::EndMessage;
}

void writeRandomBundle(osc::OutboundPacketStream& p, Rng& rng, int depth)
{
    p << osc::BeginBundle(rng());
    for (std::uint32_t n = below(rng, 5); n > 0; --n) {
        // Bundles nest up to five deep, depth 0 to 4; at depth 4 the first test fails and a
        // message is written.
        if (depth < 4 && below(rng, 3) == 0)
            writeRandomBundle(p, rng, depth + 1);
        else
            writeRandomMessage(p, rng);
    }
    p << osc::EndBundle;
}

std::vector<std::string> seedDatagrams(Rng& rng)
{
    std::vector<std::string> seeds;
    for (int i = 0; i < 96; ++i) {
        testsupport::Packet packet(4096);
        osc::OutboundPacketStream& p = *packet;
        if (i % 3 == 0)
            writeRandomMessage(p, rng);
        else
            writeRandomBundle(p, rng, 0);
        seeds.push_back(packet.bytes());
    }
    return seeds;
}

std::uint32_t readU32(const std::string& s, std::size_t pos)
{
    // Big-endian; needs pos + 4 <= s.size(). The cast to uint8_t comes first because a negative
    // char would otherwise spread ones into the higher bytes.
    return (std::uint32_t(std::uint8_t(s[pos])) << 24) | (std::uint32_t(std::uint8_t(s[pos + 1])) << 16)
        | (std::uint32_t(std::uint8_t(s[pos + 2])) << 8) | std::uint32_t(std::uint8_t(s[pos + 3]));
}

void mutate(std::string& d, Rng& rng)
{
    static const char kBytes[] = {'\0', ',', '#', '[', ']', 'b', 's', 'i', 'h', '\x7f', '\xff'};
    // An earlier truncation of the same mutant can leave d empty, and the cases below need a size
    // above 0 to draw from.
    if (d.empty())
        d = testsupport::be32(rng());
    switch (below(rng, 5)) {
    case 0:  // bit flip
        d[below(rng, std::uint32_t(d.size()))] ^= char(1u << below(rng, 8));
        break;
    case 1:  // a byte that steers the parser
        d[below(rng, std::uint32_t(d.size()))] = kBytes[below(rng, sizeof kBytes)];
        break;
    case 2: {  // size field corruption: rewrite an aligned word
        if (d.size() < 4)
            break;
        // Whole words only: 10 bytes give 10 / 4 = 2 words, so pos is 0 or 4 and the replaced word
        // ends by byte 8.
        const std::size_t pos = below(rng, std::uint32_t(d.size() / 4)) * 4;
        const std::uint32_t old = readU32(d, pos);
        const std::uint32_t rest = std::uint32_t(d.size() - pos - 4);
        // If the word is an element size, rest reaches exactly to the datagram's end and rest + 4
        // goes past it. old - 4 wraps for small values: 0 becomes 0xFFFFFFFC.
        const std::uint32_t values[] = {0, 4, 0xFFFFFFFC, 0xFFFFFFFF, 0x7FFFFFFC, 0x80000000, old + 4, old - 4, old + 1,
            rest, rest + 4, std::uint32_t(rng())};
        d.replace(pos, 4, testsupport::be32(values[below(rng, sizeof values / sizeof values[0])]));
        break;
    }
    case 3: {  // truncation, mostly to a multiple of 4
        std::size_t n = below(rng, std::uint32_t(d.size()));
        // n is already below the size, so at least one byte goes. Three times in four it is also
        // rounded down, 10 to 8, to get past a plain size check.
        if (below(rng, 4) != 0)
            n &= ~std::size_t(3);
        d.resize(n);
        break;
    }
    case 4:  // appended bytes
        d.append(below(rng, 3) * 4 + below(rng, 2), char(below(rng, 2) ? 0 : rng()));
        break;
    }
}

// Walks the datagram placed against each guard page; returns the (offset, size) slices.
::testing::AssertionResult walkOnce(const std::string& d, testsupport::GuardedBuffer& guarded, bool atEnd, bool& ok,
    std::vector<std::pair<std::size_t, std::size_t>>& slices)
{
    const char* base = atEnd ? guarded.atEnd(d.data(), d.size()) : guarded.atStart(d.data(), d.size());
    slices.clear();
    bool inside = true;
    ok = zentrel::oscwire::walkPacket(base, d.size(), [&](const char* m, std::size_t n) {
        // The order matters: n is compared with the size before d.size() - n is formed, which
        // would otherwise wrap to a huge value and let the slice pass.
        if (m < base || n > d.size() || std::size_t(m - base) > d.size() - n)
            inside = false;
        // Stored as offsets, since the two placements have different base addresses and their
        // slices are compared with each other.
        slices.emplace_back(std::size_t(m - base), n);
    });
    if (!inside)
        return ::testing::AssertionFailure() << "slice outside the datagram";
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult checkMutant(
    const std::string& d, testsupport::GuardedBuffer& guarded, std::size_t& deliveredOut, bool& okOut)
{
    bool ok[2];
    std::vector<std::pair<std::size_t, std::size_t>> slices[2];
    for (int i = 0; i < 2; ++i) {
        const auto r = walkOnce(d, guarded, i == 0, ok[i], slices[i]);
        if (!r)
            return r;
    }
    if (ok[0] != ok[1] || slices[0] != slices[1])
        return ::testing::AssertionFailure() << "result depends on where the datagram lies";

    std::size_t next = 0;  // slices come in datagram order and never overlap
    for (const auto& [offset, size] : slices[0]) {
        if (offset < next)
            return ::testing::AssertionFailure() << "slice out of order";
        next = offset + size;
        if (!zentrel::oscwire::isWellFormedMessage(d.data() + offset, size))
            return ::testing::AssertionFailure() << "delivered slice is not well formed";
        ::testing::AssertionResult r = testsupport::oscpackReadsInside(d.data() + offset, size);
        if (!r)
            return r << " (slice at " << offset << ", " << size << " bytes)";
    }
    // Without a leading '#' the datagram is one message, so both functions judge the same bytes
    // and must give the same verdict.
    if (!d.empty() && d[0] != '#' && ok[0] != zentrel::oscwire::isWellFormedMessage(d.data(), d.size()))
        return ::testing::AssertionFailure() << "walk and message check disagree";
    if (ok[0] && d[0] != '#' && slices[0].size() != 1)
        return ::testing::AssertionFailure() << "a message datagram is one slice";
    // Both outputs are set only when every check passed; on a failure the caller's values stay as
    // they were.
    deliveredOut = slices[0].size();
    okOut = ok[0];
    return ::testing::AssertionSuccess();
}

TEST(PacketWalkFuzz, MutatedDatagramsStayInBounds)
{
    Rng rng(20240611);
    const std::vector<std::string> seeds = seedDatagrams(rng);
    testsupport::GuardedBuffer guarded(1 << 14);

    constexpr int kMutants = 200000;
    int wellFormed = 0, partial = 0;
    for (int i = 0; i < kMutants; ++i) {
        std::string d = seeds[below(rng, std::uint32_t(seeds.size()))];
        for (std::uint32_t n = 1 + below(rng, 3); n > 0; --n)
            mutate(d, rng);

        std::size_t delivered = 0;
        bool ok = false;
        const auto r = checkMutant(d, guarded, delivered, ok);
        if (!r) {
            ADD_FAILURE() << "mutant " << i << ": " << r.message() << "\n" << testsupport::hex(d.data(), d.size());
            return;
        }
        wellFormed += ok;
        // Counts packets refused after at least one message had been delivered, the case where a
        // fault lies deep in a bundle.
        partial += !ok && delivered > 0;
    }
    // The mutations must reach past the first checks for the run to mean anything.
    EXPECT_GT(wellFormed, kMutants / 20);
    EXPECT_GT(partial, kMutants / 20);
    RecordProperty("well_formed", wellFormed);
    RecordProperty("partial", partial);
}

}  // namespace
