#pragma once
// Helpers for the command-line runs of the executable: what it says on
// standard error and what a folder holds.

#include "test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace testsupport {

// An OSC message with one int32 argument.
inline std::string intMessage(const char* address, int value)
{
    Packet p;
    *p << osc::BeginMessage(address) << value << osc::EndMessage;
    return p.bytes();
}

// Every "zentrel: " line of standard error, without that prefix, in order.
// The capture summary at exit: "port N: received ..." lines, then "total: received ...".
inline bool isSummaryLine(const std::string& line)
{
    return line.rfind("total: received ", 0) == 0
        || (line.rfind("port ", 0) == 0 && line.find(": received ") != std::string::npos);
}

// The "zentrel: " lines without that prefix; the capture summary only when asked for.
inline std::vector<std::string> zentrelLines(const std::string& err, bool withSummary = false)
{
    std::vector<std::string> lines;
    std::istringstream in(err);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("zentrel: ", 0) == 0 && (withSummary || !isSummaryLine(line.substr(9))))
            lines.push_back(line.substr(9));
    return lines;
}

// Relative paths of everything below root, folders included.
inline std::set<std::string> tree(const std::string& root)
{
    std::set<std::string> entries;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
        entries.insert(std::filesystem::relative(entry.path(), root).string());
    return entries;
}

// The line for a closed file, with its size on disk; the file must hold exactly `records` records.
inline std::string closedLine(const std::string& shown, const std::string& path, std::size_t records)
{
    const std::string content = testsupport::readFile(path);
    EXPECT_EQ(testsupport::dumpRecords(content).size(), records) << path;
    return "closed " + shown + ": " + std::to_string(records) + (records == 1 ? " record, " : " records, ")
        + std::to_string(content.size()) + (content.size() == 1 ? " byte" : " bytes");
}

// How a run under strace ended: its status (-1 on time-out), output and the trace.
struct Finished {
    int status = -1;
    std::string out;
    std::string err;
    std::string trace;
};

// Runs the copy in dir under strace until it ends (bounded), recording every socket and bind call.
inline Finished runToEnd(const testsupport::TempDir& dir, const std::vector<std::string>& args,
    std::chrono::milliseconds timeout = std::chrono::seconds(10))
{
    const std::string exe = dir.file("zentrel");
    const std::string trace = dir.file("trace.txt");
    // LeakSanitizer cannot run under ptrace; sanitizer builds keep the rest of their checks.
    std::vector<std::string> command{
        "strace", "-f", "-q", "-e", "trace=socket,bind", "-o", trace, "-E", "ASAN_OPTIONS=detect_leaks=0", exe};
    command.insert(command.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& part : command)
        argv.push_back(const_cast<char*>(part.c_str()));
    argv.push_back(nullptr);
    const std::string out = dir.file("stdout.txt");
    const std::string err = dir.file("stderr.txt");

    pid_t child = ::fork();
    if (child == 0) {
        int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(o, 1);
        ::dup2(e, 2);
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        if (::chdir(dir.path().c_str()) != 0)
            ::_exit(126);
        ::execvp("strace", argv.data());
        ::_exit(127);
    }
    Finished result;
    int status = 0;
    bool ended = testsupport::waitFor([&] { return ::waitpid(child, &status, WNOHANG) == child; }, timeout);
    if (!ended) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        return result;
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = testsupport::readFile(out);
    result.err = testsupport::readFile(err);
    result.trace = testsupport::readFile(trace);
    return result;
}

}  // namespace testsupport
