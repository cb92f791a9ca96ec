// The writer and the control thread get a larger share of the CPUs than the receive threads, where
// the system lets them; without the right to it, nothing changes and the recording works as before.
#include "commandline_e2e_support.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;
using testsupport::AppProcess;
using testsupport::TempDir;
using testsupport::waitFor;

namespace {

constexpr uid_t unprivilegedUser = 54323;

// How many of pid's threads run at each nice value.
std::map<int, int> niceCounts(pid_t pid)
{
    std::map<int, int> counts;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        const std::string stat = testsupport::readFile(task.path().string() + "/stat");
        const std::size_t close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        // After the name: state (field 3) ... nice (field 19).
        std::istringstream fields(stat.substr(close + 2));
        std::string field;
        for (int i = 3; i <= 19 && fields >> field; ++i) {
            if (i == 19)
                ++counts[std::stoi(field)];
        }
    }
    return counts;
}

// Whether this process may lower a thread's nice value.
bool mayRaisePriority()
{
    bool permitted = false;
    std::thread probe([&] {
        const auto self = static_cast<id_t>(::syscall(SYS_gettid));
        permitted = ::setpriority(PRIO_PROCESS, self, -1) == 0;
    });
    probe.join();
    return permitted;
}

struct PriorityCase {
    const char* name;
    bool control;     // with a control port, recording after /START
    bool privileged;  // run as root, else as a user without the right
    int raised;       // threads at nice -10: the writer, the control thread
};

class ThreadPriority : public ::testing::TestWithParam<PriorityCase> { };

TEST_P(ThreadPriority, WriterAndControlThreadRaisedWherePermittedReceiveThreadsNot)
{
    const PriorityCase& c = GetParam();
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, to raise priorities or to run the child as another user";
    if (c.privileged && !mayRaisePriority())
        GTEST_SKIP() << "this system lets no thread raise its priority";
    const int controlPort = testsupport::freeUdpPort();
    int dataPort = testsupport::freeUdpPort();
    while (dataPort == controlPort)
        dataPort = testsupport::freeUdpPort();
    TempDir dir;
    AppProcess app(dir);
    if (!c.privileged) {
        namespace fs = std::filesystem;
        fs::permissions(dir.path(),
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read
                | fs::perms::others_exec);
        fs::permissions(app.dataDir(), fs::perms::all);
        app.runAs(unprivilegedUser);
    }
    if (c.control)
        testsupport::writeFile(
            app.dataDir() + "/configuration.xml", testsupport::configuration(controlPort, dataPort - 100, 0, 1));
    app.start(c.control ? std::vector<std::string>{} : std::vector<std::string>{"-p", std::to_string(dataPort)});
    ASSERT_TRUE(waitFor([&] { return app.saidOnStderr(c.control ? "waiting for /START" : "recording at once"); }, 10s))
        << app.stderrText();
    testsupport::UdpSender sender;
    if (c.control) {
        sender.send(controlPort, testsupport::addressOnly("/START"));
        ASSERT_TRUE(waitFor([&] { return app.saidOnStderr("zentrel: recording to "); }, 10s)) << app.stderrText();
    }
    // main, the writer, the data port's receive thread, and the control thread when there is one (a
    // sanitizer may add threads of its own, at the process's nice value).
    const int threads = c.control ? 4 : 3;
    std::map<int, int> counts;
    const auto asWanted = [&] {
        counts = niceCounts(app.pid());
        int total = 0;
        for (const auto& entry : counts)
            total += entry.second;
        const int raised = counts.count(-10) != 0 ? counts.at(-10) : 0;
        const int normal = counts.count(0) != 0 ? counts.at(0) : 0;
        return raised == c.raised && raised + normal == total && normal >= threads - c.raised;
    };
    EXPECT_TRUE(waitFor(asWanted, 10s)) << [&] {
        std::string seen;
        for (const auto& [nice, n] : counts)
            seen += " nice " + std::to_string(nice) + ": " + std::to_string(n);
        return seen;
    }();

    for (int i = 0; i < 50; ++i)
        sender.send(dataPort, testsupport::intMessage("/prio", i));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(app.terminate(), 0) << app.stderrText();
    EXPECT_TRUE(app.saidOnStderr("zentrel: total: received 50, rejected 0, dropped 0, lost 0")) << app.stderrText();
}

INSTANTIATE_TEST_SUITE_P(Threads, ThreadPriority,
    ::testing::Values(PriorityCase{"at_once", false, true, 1}, PriorityCase{"with_control_port", true, true, 2},
        PriorityCase{"without_the_right", true, false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
