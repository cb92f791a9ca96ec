/*
 * Starts child processes, captures their output in files and waits for them with a deadline. Child
 * and AppProcess both describe what they want in a Launch and pass it to one fork-and-exec
 * routine, then collect the exit through one polling wait. Set-up problems in the child show up as
 * exit codes: 125 for limits or user, 126 for the working folder, 127 for the exec. The two
 * classes differ on a time-out: Child kills the process, AppProcess leaves it running.
 */
#include "test_support.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#ifndef ZENTREL_BINARY
#error "ZENTREL_BINARY must name the recorder executable"
#endif

namespace fs = std::filesystem;

namespace testsupport {

namespace {

// How a child is started: its output files (or a descriptor for standard output),
// its working folder (empty: the parent's), what changes in its environment.
struct Launch {
    std::string out, err;
    int stdoutFd = -1;
    int stderrFd = -1;
    std::string workDir;
    std::map<std::string, std::string> env;
    bool unsetDisplay = false;
    std::vector<std::pair<int, std::uint64_t>> limits;
    uid_t user = 0;  // 0: the parent's
};

// Applies the limits, then drops to the user; _exit(125) on failure, so a test never runs
// the child without what it asked for.
void restrict(const Launch& how)
{
    // Limits come before the change of user, because raising a hard limit needs the privilege that
    // is given up next.
    for (const auto& [resource, value] : how.limits) {
        const rlimit limit{static_cast<rlim_t>(value), static_cast<rlim_t>(value)};
        if (::setrlimit(static_cast<__rlimit_resource_t>(resource), &limit) != 0)
            ::_exit(125);
    }
    // The groups go first and the user last: after setuid the process would no longer be allowed
    // to change its groups. The same number serves as user and group.
    if (how.user != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(how.user) != 0 || ::setuid(how.user) != 0))
        ::_exit(125);
}

// Forks and runs argv; standard input from /dev/null.
pid_t spawn(const std::vector<std::string>& argv, const Launch& how)
{
    pid_t pid = ::fork();
    // Returns in the parent with the child's pid, and also when fork failed, with -1.
    if (pid != 0)
        return pid;
    // The files are opened before the change of folder and user, so relative paths mean the
    // parent's folder and the parent's rights apply. Both are created even when a descriptor
    // replaces them.
    int o = ::open(how.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = ::open(how.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int n = ::open("/dev/null", O_RDONLY);
    ::dup2(n, 0);
    ::dup2(how.stdoutFd >= 0 ? how.stdoutFd : o, 1);
    ::dup2(how.stderrFd >= 0 ? how.stderrFd : e, 2);
    for (const auto& [name, value] : how.env)
        ::setenv(name.c_str(), value.c_str(), 1);
    if (how.unsetDisplay) {
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
    }
    if (!how.workDir.empty() && ::chdir(how.workDir.c_str()) != 0)
        ::_exit(126);
    // Last step before the exec, so that a low limit on open files cannot get in the way of the
    // opens above.
    restrict(how);
    execOrExit(argv);
}

// Waits up to timeout for pid to end: its exit code, 128 + signal, or -1 while it still runs.
int waitExit(pid_t pid, std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        int status = 0;
        // A child ended by SIGKILL (9) gives 137, one ended by SIGTERM (15) gives 143.
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        // Checked after waitpid, so even a timeout of 0 notices a child that has already ended.
        if (std::chrono::steady_clock::now() >= deadline)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// The second call blocks until the kernel has ended the child, and removes the zombie.
void killAndReap(pid_t pid)
{
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

int nextChildNumber()
{
    // Counts through the whole test process, so several children can share a folder without
    // overwriting each other's output.
    static int n = 0;
    return n++;
}

}  // namespace

void execOrExit(const std::vector<std::string>& argv)
{
    // The pointers borrow from argv, which stays alive until the exec replaces the process. argv
    // needs at least the program name.
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
}

Child::Child(const std::vector<std::string>& argv, const std::string& dir,
    const std::map<std::string, std::string>& env, bool unsetDisplay)
    : outPath(dir + "/child" + std::to_string(nextChildNumber()) + ".out"), errPath(outPath + ".err")
{
    Launch how;
    how.out = outPath;
    how.err = errPath;
    how.env = env;
    how.unsetDisplay = unsetDisplay;
    child = spawn(argv, how);
}

Child::~Child()
{
    // The check on the pid matters: kill with -1 would signal every process the user may signal.
    if (child > 0 && !exited)
        killAndReap(child);
}

void Child::signal(int sig)
{
    if (child > 0 && !exited)
        ::kill(child, sig);
}

int Child::wait(int timeoutMs)
{
    // The child can be reaped only once, so later calls return the stored status.
    if (exited)
        return status;
    status = waitExit(child, std::chrono::milliseconds(timeoutMs));
    if (status < 0)
        killAndReap(child);
    // Holds after a time-out too, since the child has then been killed and reaped; the status
    // stays -1.
    exited = true;
    return status;
}

RunResult run(const std::vector<std::string>& argv, const std::string& dir, int timeoutMs)
{
    Child c(argv, dir);
    RunResult r;
    r.status = c.wait(timeoutMs);
    r.out = c.out();
    r.err = c.err();
    return r;
}

// Works on a copy in the test's folder, with the data folder made beforehand. The TempDir has to
// outlive this object, because its destructor removes that folder.
AppProcess::AppProcess(const TempDir& where, bool withDisplay) : home(where.path()), display(withDisplay)
{
    fs::copy_file(ZENTREL_BINARY, home + "/zentrel", fs::copy_options::overwrite_existing);
    fs::create_directories(home + "/data");
}

AppProcess::~AppProcess()
{
    if (child > 0)
        killAndReap(child);
}

// Settings made through the other methods take effect here. Each start empties stdout.txt and
// stderr.txt, so read them before starting again.
void AppProcess::start(const std::vector<std::string>& args)
{
    std::vector<std::string> argv{home + "/zentrel"};
    argv.insert(argv.end(), args.begin(), args.end());
    Launch how;
    how.out = home + "/stdout.txt";
    how.err = home + "/stderr.txt";
    how.stdoutFd = stdoutFd;
    how.stderrFd = stderrFd;
    how.workDir = home;
    how.unsetDisplay = !display;
    how.limits = limits;
    how.user = runAsUser;
    child = spawn(argv, how);
}

int AppProcess::terminate(std::chrono::milliseconds timeout)
{
    return signalAndWait(SIGTERM, timeout);
}

int AppProcess::signalAndWait(int signo, std::chrono::milliseconds timeout)
{
    if (child <= 0)
        return -1;
    if (signo)
        ::kill(child, signo);
    int status = waitExit(child, timeout);
    // Forgets a reaped child, so the destructor cannot kill a process that was given the same pid
    // later. After a time-out the pid is kept, and the caller can wait again or send a stronger
    // signal.
    if (status >= 0)
        child = -1;
    return status;
}

}  // namespace testsupport
