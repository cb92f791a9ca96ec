// --control-from with --ipv6 end to end, on ports 10700-10799: on the dual-stack control socket an
// IPv6 sender is matched against the IPv6 entries and an IPv4 one against the IPv4 entries.
#include "commandline_e2e_support.h"
#include "loopback_sender.h"
#include "test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

using namespace std::chrono_literals;
using testsupport::AppProcess;
using testsupport::LoopbackSender;
using testsupport::Packet;
using testsupport::TempDir;
using testsupport::waitFor;

namespace {

std::string command(const char* address)
{
    Packet p;
    *p << osc::BeginMessage(address) << osc::EndMessage;
    return p.bytes();
}

// The list, whether the sender it allows is ::1 (else 127.0.0.1); the other loopback sender is refused.
struct ListCase {
    const char* list;
    bool allowsIpv6;
};

TEST(ControlFromIpv6, EachFamilyMatchesItsOwnEntries)
{
    if (!LoopbackSender(true).ok())
        GTEST_SKIP() << "::1 cannot be bound here";
    const ListCase cases[] = {
        {"::1", true},
        {"127.0.0.1", false},
        {"10.0.0.0/8,::/127", true},
        // An IPv6 sender's endpoint reads as address 0 over IPv4: it must not match 0.0.0.0.
        {"0.0.0.0,127.0.0.0/8", false},
        {"::ffff:127.0.0.1", false},
    };
    int control = 10700;
    for (const ListCase& c : cases) {
        SCOPED_TRACE(c.list);
        const int data = control + 1;
        TempDir dir;
        AppProcess app(dir);
        app.start({"--ipv6", "--control", std::to_string(control), "--ports", std::to_string(data), "--control-from",
            c.list});
        control += 2;
        ASSERT_TRUE(waitFor([&] { return app.saidOnStderr("waiting for /START"); }, 10s)) << app.stderrText();
        const LoopbackSender allowed(c.allowsIpv6), other(!c.allowsIpv6);
        ASSERT_TRUE(allowed.ok() && other.ok());
        EXPECT_TRUE(other.send(data - 1, command("/START")));
        std::this_thread::sleep_for(100ms);
        EXPECT_FALSE(app.saidOnStderr("recording to")) << app.stderrText();
        EXPECT_TRUE(allowed.send(data - 1, command("/START")));
        EXPECT_TRUE(waitFor([&] { return app.saidOnStderr("recording to"); }, 10s)) << app.stderrText();
        EXPECT_TRUE(other.send(data - 1, command("/STOP")));
        std::this_thread::sleep_for(100ms);
        for (const std::string& line : testsupport::zentrelLines(app.stderrText()))
            EXPECT_NE(line.rfind("closed ", 0), 0u) << "a /STOP from the other sender stops nothing";
        EXPECT_EQ(app.terminate(), 0);
        const auto lines = testsupport::zentrelLines(app.stderrText());
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "control: ignored 2 commands from other senders") << app.stderrText();
    }
}

}  // namespace
