#pragma once
// The recorder started by a benchmark: what the forked child does before it becomes the recorder.

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace zentrel::bench {

// In the child of a fork: works in home, without a display, standard input and output on
// /dev/null and standard error into errPath, then runs args. Never returns: exit 126 when home
// cannot be entered, 127 when args[0] cannot be run.
[[noreturn]] inline void execRecorder(
    const std::string& home, const std::string& errPath, std::vector<std::string> args)
{
    if (::chdir(home.c_str()) != 0)
        std::_Exit(126);
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    int null = ::open("/dev/null", O_RDWR);
    int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(err, 2);
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    std::_Exit(127);
}

}  // namespace zentrel::bench
