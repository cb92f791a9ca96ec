// The text of senders and destinations: RFC 5952 for IPv6, dotted decimal for IPv4, brackets
// around an IPv6 address before ":PORT"; and the dump reader takes back what the recorder writes.

#include "DumpReader.h"
#include "EndpointText.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>

using namespace zentrel::dump;

namespace {

RawEndpoint ipv6(const char* text, std::uint16_t port = 0)
{
    RawEndpoint e;
    e.ipv6 = true;
    e.port = port;
    in6_addr a{};
    EXPECT_EQ(::inet_pton(AF_INET6, text, &a), 1) << text;
    std::memcpy(e.address6, a.s6_addr, 16);
    return e;
}

}  // namespace

TEST(EndpointText, Ipv6IsWrittenAsRfc5952Says)
{
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"::1", "::1"}, {"::", "::"},
        {"2001:0DB8:0000:0000:0000:0000:0000:0005", "2001:db8::5"},  // lower case, no leading zeros
        {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},               // the first of equal runs
        {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},                     // the longest run
        {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},            // never :: for one field
        {"fe80::", "fe80::"}, {"ff02::1:ff00:1", "ff02::1:ff00:1"}, {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
        {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},  // IPv4-mapped in mixed notation
        {"0:0:0:1:0:0:0:0", "0:0:0:1::"},          // the longer run after a shorter one
    };
    for (const Case& c : cases) {
        std::string out;
        appendHost(out, ipv6(c.in));
        EXPECT_EQ(out, c.out) << c.in;
    }
}

TEST(EndpointText, EndpointsBracketIpv6Only)
{
    std::string out;
    appendEndpoint(out, ipv6("2001:db8::5", 9000));
    EXPECT_EQ(out, "[2001:db8::5]:9000");
    out.clear();
    appendEndpoint(out, RawEndpoint{0xC0A80005, 57120});
    EXPECT_EQ(out, "192.168.0.5:57120");
    out.clear();
    appendEndpoint(out, "::1", 4000);
    out += ' ';
    appendEndpoint(out, "127.0.0.1", 4000);
    EXPECT_EQ(out, "[::1]:4000 127.0.0.1:4000");
}

TEST(EndpointText, DumpReaderTakesIpv6SendersAndRefusesDamagedOnes)
{
    struct Case {
        const char* sender;
        bool ok;
    };
    const Case cases[] = {
        {"::1", true},
        {"2001:db8::5", true},
        {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true},  // the longest
        {"192.168.0.5", true},
        {"<any>", true},
        {"2001:db8:::5", false},
        {"1:2:3:4:5:6:7:8:9", false},
        {"::g", false},
    };
    for (const Case& c : cases) {
        const std::string record = std::string("25100\0"
                                               "12\0",
                                       9)
            + c.sender
            + std::string("\0"
                          "57120\0/a\0i\0"
                          "7\0\r\n",
                17);
        Record r;
        const ParseResult result = parseRecord(record.data(), record.size(), r);
        EXPECT_EQ(result.status == ParseStatus::Ok, c.ok) << c.sender;
        if (c.ok)
            EXPECT_EQ(r.sender, c.sender);
        else
            EXPECT_STREQ(result.reason, "invalid sender address field") << c.sender;
    }
}
