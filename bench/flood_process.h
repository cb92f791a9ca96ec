#pragma once
// zentrel-flood-bench's view of the recorder process: the child with its standard
// error in a file, ended by its PID only, and a sampler of its resident size.

#include "flood_bench.h"
#include "recorder_child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace zentrel::bench::flood {

using clock_type = std::chrono::steady_clock;

inline double secondsSince(clock_type::time_point t)
{
    return std::chrono::duration<double>(clock_type::now() - t).count();
}

// The recorder as a child, and what it said on standard error.
class Recorder {
public:
    Recorder(const Setup& setup, const std::string& home) : errPath(home + "/stderr.txt")
    {
        std::vector<std::string> args{setup.recorder, "--data", home + "/data"};
        args.insert(args.end(), setup.extraArgs.begin(), setup.extraArgs.end());
        child = ::fork();
        if (child == 0)
            execRecorder(home, errPath, args);
    }
    ~Recorder()
    {
        if (running())
            signal(SIGKILL);
        waitExit(10);
    }

    pid_t pid() const { return child; }
    std::string err() const
    {
        std::ifstream in(errPath);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    bool running()
    {
        if (status >= 0 || child <= 0)
            return false;
        int raw = 0;
        if (::waitpid(child, &raw, WNOHANG) != child)
            return true;
        status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        return false;
    }
    void signal(int signo)
    {
        if (running())
            ::kill(child, signo);
    }
    // Polls until the child has ended, at most `seconds`; false if it still runs.
    bool waitExit(double seconds)
    {
        const auto began = clock_type::now();
        while (running() && secondsSince(began) < seconds)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return !running();
    }
    // Polls standard error for needle, at most `seconds`, while the child runs.
    bool waitFor(const std::string& needle, double seconds)
    {
        const auto began = clock_type::now();
        while (secondsSince(began) < seconds) {
            if (err().find(needle) != std::string::npos)
                return true;
            if (!running())
                return err().find(needle) != std::string::npos;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }
    int exitStatus() const { return status; }

private:
    std::string errPath;
    pid_t child = -1;
    int status = -1;
};

// VmRSS and VmHWM of pid in KiB, 0 when gone.
inline void residentKiB(pid_t pid, long& rss, long& hwm)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    rss = hwm = 0;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            rss = std::atol(line.c_str() + 6);
        else if (line.rfind("VmHWM:", 0) == 0)
            hwm = std::atol(line.c_str() + 6);
    }
}

// Samples the resident size every 50 ms until destroyed; raises `over` past the ceiling, and
// ends the recorder by its PID past twice the ceiling: the machine is shared.
class Sampler {
public:
    Sampler(pid_t pid, long ceilingKiB, std::atomic<bool>& over)
        : thread([this, pid, ceilingKiB, &over] {
              while (!done) {
                  long rss = 0, hwm = 0;
                  residentKiB(pid, rss, hwm);
                  peak = std::max({peak.load(), rss, hwm});
                  if (rss > ceilingKiB)
                      over = true;
                  if (rss > 2 * ceilingKiB && !killed.exchange(true))
                      ::kill(pid, SIGKILL);
                  std::this_thread::sleep_for(std::chrono::milliseconds(50));
              }
          })
    {
    }
    ~Sampler()
    {
        done = true;
        thread.join();
    }
    long peakKiB() const { return peak; }
    bool killedIt() const { return killed; }

private:
    std::atomic<bool> done{false};
    std::atomic<bool> killed{false};
    std::atomic<long> peak{0};
    std::thread thread;
};

}  // namespace zentrel::bench::flood
