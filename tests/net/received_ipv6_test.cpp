// What readReceived makes of the sender and destination of an IPv6 (dual-stack) socket's
// datagrams, from headers built here: IPv4 senders as IPv4 whatever form the kernel gives.
#include "ReceivedDatagram.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using zentrel::net::readReceived;
using zentrel::net::ReceivedDatagram;

namespace {

in6_addr six(const char* text)
{
    in6_addr a{};
    EXPECT_EQ(::inet_pton(AF_INET6, text, &a), 1) << text;
    return a;
}

struct Header {
    sockaddr_in6 name{};
    alignas(cmsghdr) unsigned char control[zentrel::net::controlSize] = {};
    msghdr m{};

    // The sender: an IPv4 sockaddr_in when four is set, else a sockaddr_in6 of text.
    Header(const char* sender, bool four, std::uint16_t port)
    {
        m.msg_name = &name;
        if (four) {
            sockaddr_in v4{};
            v4.sin_family = AF_INET;
            ::inet_pton(AF_INET, sender, &v4.sin_addr);
            v4.sin_port = htons(port);
            std::memcpy(&name, &v4, sizeof v4);
            m.msg_namelen = sizeof v4;
        } else {
            name.sin6_family = AF_INET6;
            name.sin6_addr = six(sender);
            name.sin6_port = htons(port);
            m.msg_namelen = sizeof name;
        }
        m.msg_control = control;
        m.msg_controllen = 0;
    }
    // The destination as IPV6_PKTINFO gives it.
    void destination6(const char* text)
    {
        m.msg_controllen = CMSG_SPACE(sizeof(in6_pktinfo));
        cmsghdr* c = CMSG_FIRSTHDR(&m);
        c->cmsg_level = IPPROTO_IPV6;
        c->cmsg_type = IPV6_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
        in6_pktinfo info{};
        info.ipi6_addr = six(text);
        std::memcpy(CMSG_DATA(c), &info, sizeof info);
    }
};

std::string sender6(const ReceivedDatagram& d)
{
    char text[INET6_ADDRSTRLEN] = "";
    ::inet_ntop(AF_INET6, d.sourceAddress6, text, sizeof text);
    return text;
}

}  // namespace

TEST(ReceivedIpv6, SendersOfEitherFamily)
{
    struct Case {
        const char* name;
        const char* sender;
        bool four;
        bool ipv6;                 // read as an IPv6 sender
        std::uint32_t address;     // when not
        const char* address6Text;  // when so
    };
    const Case cases[] = {
        {"IPv4 socket", "192.168.0.5", true, false, 0xc0a80005, "::"},
        {"IPv4 sender on a dual-stack socket", "::ffff:192.168.0.5", false, false, 0xc0a80005, "::"},
        {"IPv6 sender", "2001:db8::5", false, true, 0, "2001:db8::5"},
        {"IPv6 loopback", "::1", false, true, 0, "::1"},
        // Only ::ffff:0:0/96 is IPv4: the deprecated ::a.b.c.d form stays IPv6.
        {"IPv4-compatible form", "::192.168.0.5", false, true, 0, "::192.168.0.5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Header h(c.sender, c.four, 57120);
        const ReceivedDatagram d = readReceived(h.m, 4);
        EXPECT_TRUE(d.hasSource);
        EXPECT_EQ(d.sourcePort, 57120);
        EXPECT_EQ(d.sourceIpv6, c.ipv6);
        EXPECT_EQ(d.sourceAddress, c.address);
        EXPECT_EQ(sender6(d), c.address6Text);
    }
}

TEST(ReceivedIpv6, DestinationFromIpv6PacketInfo)
{
    Header mapped("::ffff:127.0.0.1", false, 1);
    mapped.destination6("::ffff:239.1.2.3");
    ReceivedDatagram d = readReceived(mapped.m, 4);
    EXPECT_TRUE(d.hasDestination);
    EXPECT_FALSE(d.destinationIpv6);
    EXPECT_EQ(d.destinationAddress, 0xef010203u);

    Header native("::1", false, 1);
    native.destination6("ff15::1");
    d = readReceived(native.m, 4);
    EXPECT_TRUE(d.hasDestination);
    EXPECT_TRUE(d.destinationIpv6);
    EXPECT_EQ(std::memcmp(d.destinationAddress6, six("ff15::1").s6_addr, 16), 0);
}
