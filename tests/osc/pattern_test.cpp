// OSC 1.0 address pattern matching.
#include <gtest/gtest.h>

#include "OscPattern.h"

using zentrel::oscwire::AddressPattern;

namespace {

// Tells whether the text compiles, apart from any address; why, when given, is handed to compile
// to receive the reason.
bool validPattern(const char* text, std::string* why = nullptr)
{
    AddressPattern pattern;
    return AddressPattern::compile(text, pattern, why);
}

// False for a pattern that does not compile.
bool matchAddress(std::string_view text, std::string_view address)
{
    AddressPattern pattern;
    // The && keeps matches from running on a pattern whose compile failed. A false result alone
    // does not tell a bad pattern from a mismatch; validPattern does.
    return AddressPattern::compile(text, pattern) && pattern.matches(address);
}

struct MatchCase {
    const char* pattern;
    const char* address;
    bool match;
};

TEST(OscPattern, MatchTable)
{
    // Some rows fix less obvious rules. A range may run backwards, so [z-a] takes m, and [!]
    // excludes nothing, so it takes x. In {a,ab}c against abc the first alternative leaves bc and
    // fails, so the matcher must go back and try ab. In {a,ab}{b,}c, a then b and ab then nothing
    // arrive at the same place before c.
    const MatchCase cases[] = {
        {"/joint", "/joint", true},
        {"/joint", "/joints", false},
        {"/joint", "/Joint", false},
        {"/a/b", "/a", false},
        {"/a", "/a/b", false},
        // ? is one character, never '/'
        {"/j?int", "/joint", true},
        {"/j?int", "/jint", false},
        {"/a?b", "/a/b", false},
        // * is any run within one part
        {"/*", "/joint", true},
        {"/*", "/", true},
        {"/*", "/a/b", false},
        {"/*/*", "/a/b", true},
        {"/j*t", "/jt", true},
        {"/j*t", "/joint/t", false},
        {"/*t*", "/joint", true},
        {"/**x", "/abx", true},
        {"/a*b*c", "/aXbYbZc", true},
        {"/a*b*c", "/aXbYbZ", false},
        // [] sets, ranges, negation
        {"/skel[0-9]", "/skel4", true},
        {"/skel[0-9]", "/skelx", false},
        {"/skel[!0-9]", "/skelx", true},
        {"/skel[!0-9]", "/skel4", false},
        {"/[abc]x", "/bx", true},
        {"/[abc]x", "/dx", false},
        {"/[a-cx-z]", "/y", true},
        {"/[a-cx-z]", "/m", false},
        {"/[-a]", "/-", true},
        {"/[a-]", "/-", true},
        {"/[z-a]", "/m", true},
        {"/[!]", "/x", true},
        {"/[a]", "/", false},
        {"/a[/]b", "/a/b", false},
        // {} alternatives
        {"/{left,right}/hand", "/left/hand", true},
        {"/{left,right}/hand", "/right/hand", true},
        {"/{left,right}/hand", "/up/hand", false},
        {"/{a,ab}c", "/abc", true},
        {"/x{,y}", "/x", true},
        {"/{a,b}*", "/bzz", true},
        // combinations
        {"/skeleton/[0-9]/joint/*", "/skeleton/3/joint/head", true},
        {"/skeleton/[0-9]/joint/*", "/skeleton/3/joint", false},
        {"/*/{x,y,z}", "/pos/y", true},
        // backtracking that reaches one state on several roads
        {"/{a,ab}{b,}c", "/abc", true},
        {"/{,}{,}{,}x", "/x", true},
        {"/{,}{,}{,}x", "/y", false},
        {"/*a*a*a*b", "/aaaaaaaaaa", false},
        {"/*a*a*a*b", "/aaaaaaaaab", true},
        {"/{a,b}*{a,b}*c/*", "/abbac/x", true},
        // bytes beyond ASCII and line feeds are plain characters
        {"/a?b", "/a\nb", true},
        {"/\xc3\xa4*", "/\xc3\xa4x", true},
        {"/[\x80-\xff]", "/\xe4", true},
        {"", "", true},
        {"", "/", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(matchAddress(c.pattern, c.address), c.match)
            << "pattern '" << c.pattern << "' address '" << c.address << "'";
}

TEST(OscPattern, InvalidPatterns)
{
    // The first two run out of text. In the last two the closing sign is there, but a '/' comes
    // before it, and that counts as unterminated as well.
    const char* bad[] = {"/[abc", "/{a,b", "/a[b/c]", "/{a/b}"};
    for (const char* p : bad) {
        std::string why;
        EXPECT_FALSE(validPattern(p, &why)) << p;
        EXPECT_NE(why.find("unterminated"), std::string::npos) << p;
        EXPECT_FALSE(matchAddress(p, "/abc")) << p;
    }
    // Operators may follow each other directly, with no plain character between them.
    EXPECT_TRUE(validPattern("/[a]{b,c}*?"));
}

// Calls matches repeatedly on one object. The first address comes again at the end, after two
// mismatches, to show that earlier calls leave nothing behind that changes the answer.
TEST(OscPattern, OneCompiledPatternServesEveryAddress)
{
    AddressPattern pattern;
    ASSERT_TRUE(AddressPattern::compile("/skel/[0-9]/{head,hand}*", pattern));
    // The closing * lets hand take the s of hands, but it stops at '/', so hand/x fails.
    const std::pair<const char*, bool> addresses[] = {{"/skel/1/head", true}, {"/skel/x/head", false},
        {"/skel/2/hands", true}, {"/skel/2/hand/x", false}, {"/skel/1/head", true}};
    for (const auto& [address, match] : addresses)
        EXPECT_EQ(pattern.matches(address), match) << address;
}

}  // namespace
