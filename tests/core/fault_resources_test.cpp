// The executable when a thread or address space cannot be had, observed from outside:
// the default grid fits in a gigabyte of address space; a thread or a mapping that
// fails at start-up gives one line naming it and status 1, never an abort.

#include "ofThreadHandle.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

using namespace std::chrono_literals;
using testsupport::AppProcess;
using testsupport::TempDir;
using testsupport::waitFor;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif
#else
constexpr bool sanitized = false;
#endif

#if defined(__SANITIZE_THREAD__)
constexpr bool threadSanitized = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool threadSanitized = true;
#else
constexpr bool threadSanitized = false;
#endif
#else
constexpr bool threadSanitized = false;
#endif

#if defined(__SANITIZE_ADDRESS__)
// The leak check at exit runs in a task of its own, which a task limit refuses.
const bool noLeakCheck = [] {
    const char* inherited = std::getenv("ASAN_OPTIONS");
    ::setenv("ASAN_OPTIONS", (std::string(inherited ? inherited : "") + ":detect_leaks=0").c_str(), 1);
    return true;
}();
#endif

constexpr std::uint64_t gigabyte = 1000000ull * 1024;  // what `ulimit -v 1000000` sets
// A user no process runs as: its task count is the child's own.
constexpr uid_t unusedUser = 54321;
const std::string noThread = ": unable to start receive thread: Resource temporarily unavailable";
const std::string noWriter = "ThreadedStream: unable to start writer thread: Resource temporarily unavailable";

bool hasLine(const std::string& text, const std::string& line)
{
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

std::size_t count(const std::string& text, const std::string& part)
{
    std::size_t n = 0;
    for (std::size_t pos = 0; (pos = text.find(part, pos)) != std::string::npos; pos += part.size())
        ++n;
    return n;
}

std::string message(const std::string& address, int value)
{
    testsupport::Packet p;
    *p << osc::BeginMessage(address.c_str()) << value << osc::EndMessage;
    return p.bytes();
}

std::size_t recordsSoFar(const AppProcess& app)
{
    auto files = testsupport::listFiles(app.dataDir(), ".oscdump");
    if (files.size() != 1)
        return 0;
    return testsupport::dumpRecords(testsupport::readFile(app.dataDir() + "/" + files.front())).size();
}

// One failure line, then an orderly end with status 1: no abort, no exception escaping.
void expectOneLineAndStatusOne(int status, const std::string& err, const std::string& failure)
{
    EXPECT_EQ(status, 1) << err;
    EXPECT_EQ(count(err, "unable to start"), 1u) << err;
    EXPECT_EQ(count(err, failure), 1u) << err;
    EXPECT_EQ(err.find("terminate called"), std::string::npos) << err;
}

TEST(ResourceFault, ThreadWithoutRoomForItsStackIsRefusedWithTheReasonAndRunsNothing)
{
    ofThreadHandle thread;
    std::atomic<bool> ran{false};
    std::string error;
    // More than any address space holds: the stack mapping fails.
    EXPECT_FALSE(thread.start([&] { ran = true; }, error, std::size_t{1} << 62));
    EXPECT_EQ(error, std::strerror(EAGAIN));
    EXPECT_FALSE(thread.joinable());
    EXPECT_FALSE(thread.isCurrent());

    // The same handle starts later, and joins.
    ASSERT_TRUE(thread.start([&] { ran = true; }, error)) << error;
    EXPECT_TRUE(error.empty());
    thread.join();
    EXPECT_TRUE(ran);
    EXPECT_FALSE(thread.joinable());
}

TEST(ResourceFault, DefaultGridRecordsWithinAGigabyteOfAddressSpace)
{
    if (sanitized)
        GTEST_SKIP() << "sanitizer shadow memory does not fit an address space limit";
    TempDir dir;
    AppProcess app(dir);
    app.setLimit(RLIMIT_AS, gigabyte);
    app.start();
    const std::set<int> grid = testsupport::defaultGrid();
    ASSERT_TRUE(waitFor([&] { return testsupport::udpPortsBound(app.pid(), grid); }, 10s)) << app.stderrText();
    ASSERT_TRUE(waitFor([&] { return app.stderrText().find("recording at once on 28 ports") != std::string::npos; }))
        << app.stderrText();

    testsupport::UdpSender sender;
    for (int port : grid)
        sender.send(port, message("/n", port));
    EXPECT_TRUE(waitFor([&] { return recordsSoFar(app) == grid.size(); }, 10s)) << app.stderrText();
    EXPECT_EQ(app.terminate(), 0) << app.stderrText();
    EXPECT_EQ(recordsSoFar(app), grid.size());
    EXPECT_EQ(app.stderrText().find("unable to"), std::string::npos) << app.stderrText();
}

TEST(ResourceFault, GridBeyondTheAddressSpaceNamesTheMappingAndEndsWithStatusOne)
{
    if (sanitized)
        GTEST_SKIP() << "sanitizer shadow memory does not fit an address space limit";
    TempDir dir;
    AppProcess app(dir);
    // 400 ports, 14100-14499: their receive buffers alone take 1.7 GB.
    testsupport::writeFile(dir.file("data/configuration.xml"), testsupport::configuration(0, 14000, 99, 4));
    app.setLimit(RLIMIT_AS, gigabyte);
    app.start();
    const int status = app.signalAndWait(0, 20s);
    const std::string err = app.stderrText();
    EXPECT_EQ(status, 1) << err;
    const std::string failure = ": unable to map receive buffers: Cannot allocate memory\n";
    ASSERT_EQ(count(err, failure), 1u) << err;
    const std::size_t end = err.find(failure);
    const std::size_t begin = err.rfind('\n', end) + 1;
    const std::string port = "zentrel: data port 14";
    EXPECT_EQ(err.compare(begin, port.size(), port), 0) << err;
    EXPECT_EQ(count(err, "unable to"), 1u) << err;
    EXPECT_EQ(err.find("terminate called"), std::string::npos) << err;
    EXPECT_EQ(err.find("listening on"), std::string::npos) << "no mode line after the failure:\n" << err;
}

// ---- threads refused by a task limit ----

struct ThreadCase {
    const char* name;
    bool configured;      // a control port and one data port; else the default grid, recording at once
    int tasks;            // RLIMIT_NPROC: the main thread and tasks - 1 more
    bool sendStart;       // "/START" once set up
    std::string failure;  // the line, "{control}" standing for the control port
};

class ThreadLimit : public ::testing::TestWithParam<ThreadCase> { };

TEST_P(ThreadLimit, OneLineNamesTheThreadAndTheEndIsOrderly)
{
    if (threadSanitized)
        GTEST_SKIP() << "ThreadSanitizer runs a thread of its own";
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run the child as a user of its own";
    const ThreadCase& c = GetParam();
    TempDir dir;
    AppProcess app(dir);
    namespace fs = std::filesystem;
    fs::permissions(dir.path(),
        fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read
            | fs::perms::others_exec);
    fs::permissions(app.dataDir(), fs::perms::all);
    const int control = testsupport::freeUdpPort();
    int data = testsupport::freeUdpPort();
    while (data == control)
        data = testsupport::freeUdpPort();
    if (c.configured)
        testsupport::writeFile(
            dir.file("data/configuration.xml"), testsupport::configuration(control, data - 100, 0, 1));
    app.setLimit(RLIMIT_NPROC, static_cast<std::uint64_t>(c.tasks));
    app.runAs(unusedUser);
    app.start();

    std::string failure = c.failure;
    if (std::size_t at = failure.find("{control}"); at != std::string::npos)
        failure.replace(at, 9, std::to_string(control));
    int status = -1;
    if (c.sendStart) {
        ASSERT_TRUE(waitFor([&] { return app.stderrText().find("waiting for /START") != std::string::npos; }, 10s))
            << app.stderrText();
        testsupport::UdpSender sender;
        sender.send(control, testsupport::addressOnly("/START"));
        ASSERT_TRUE(waitFor([&] { return hasLine(app.stderrText(), failure); }, 10s)) << app.stderrText();
        // The recorder goes on without the recording; its end tells of the failure.
        EXPECT_EQ(app.signalAndWait(0, 300ms), -1) << app.stderrText();
        status = app.terminate();
    } else {
        status = app.signalAndWait(0, 10s);
    }
    const std::string err = app.stderrText();
    EXPECT_TRUE(hasLine(err, failure)) << err;
    expectOneLineAndStatusOne(status, err, failure);
}

INSTANTIATE_TEST_SUITE_P(ResourceFault, ThreadLimit,
    ::testing::Values(ThreadCase{"writer_at_start_up", false, 1, false, noWriter},
        // The main thread, the writer and the recorder of 25100.
        ThreadCase{"receive_thread_at_start_up", false, 3, false, ("zentrel: data port 25101" + noThread)},
        ThreadCase{"control_thread_at_start_up", true, 2, false, ("zentrel: control port {control}" + noThread)},
        ThreadCase{"writer_at_start_command", true, 3, true, noWriter}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
