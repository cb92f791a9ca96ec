// Helpers for the dump tool tests: temp folders, files, child processes, UDP.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "dump_record.h"

namespace tooltest {

// Gives tests what they need to run a tool on prepared files and to exchange UDP datagrams on the
// loopback address. TempDir holds the files, whose contents can come from dumpBytes() or from
// records filled by make(). run() starts a Child, waits for it against a deadline taken from
// nowMs(), and then reads back the output the child wrote to files in the folder it was given.
// That folder must therefore exist before the child starts and stay until its output is read.
// UdpSocket stands apart from the rest and reports a failed bind through bound() instead of
// throwing.
inline std::string dumpBytes(const std::string& s)
{
    // '|' stands for the NUL after a field, '~' for a stored line end (CR LF)
    std::string out;
    for (char c : s) {
        if (c == '|')
            out.push_back('\0');
        else if (c == '~')
            out += "\r\n";
        else
            out.push_back(c);
    }
    return out;
}

// Owns a folder with a unique name under /tmp and removes it with everything in it at the end of
// its life.
class TempDir {
public:
    TempDir()
    {
        // mkdtemp() replaces the X characters in place, so this must be a writable array, not a
        // pointer to a literal.
        char tmpl[] = "/tmp/zentrel-tools-test-XXXXXX";
        path_ = mkdtemp(tmpl);
    }
    ~TempDir()
    {
        // Takes the error instead of letting remove_all() throw from a destructor.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    // Builds the path only; the file need not exist.
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    const std::string& path() const { return path_; }
    // Writes bytes to the file name in this folder; returns its path.
    std::string write(const std::string& name, const std::string& bytes) const;

private:
    std::string path_;
};

// Replaces the file if it exists. Binary mode keeps the bytes as given, line ends included.
inline void writeFile(const std::string& path, const std::string& bytes)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), std::streamsize(bytes.size()));
}

// Keeps what the file holds and adds to its end; a missing file is created.
inline void appendFile(const std::string& path, const std::string& bytes)
{
    std::ofstream f(path, std::ios::binary | std::ios::app);
    f.write(bytes.data(), std::streamsize(bytes.size()));
}

// Defined outside the class because it needs writeFile(), which is declared after it.
inline std::string TempDir::write(const std::string& name, const std::string& bytes) const
{
    const std::string p = file(name);
    writeFile(p, bytes);
    return p;
}

// A file that cannot be opened gives an empty string, the same as an empty file.
inline std::string readFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// A record with the given fields, sent from 127.0.0.1:4000 unless told otherwise.
inline zentrel::dump::Record make(uint32_t port, int32_t elapsed, std::string address, std::string types,
    std::vector<zentrel::dump::Value> values, std::string sender = "127.0.0.1", uint32_t senderPort = 4000)
{
    // The fields are taken as given and not checked against each other, so types and values must
    // be made to match by the caller.
    zentrel::dump::Record r;
    r.port = port;
    r.elapsed = elapsed;
    r.sender = std::move(sender);
    r.senderPort = senderPort;
    r.address = std::move(address);
    r.types = std::move(types);
    r.values = std::move(values);
    return r;
}

// The monotonic clock does not jump when the system time is set, so deadlines hold. 2 s and
// 345678901 ns give 2345.
inline int64_t nowMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// In a forked child: runs argv (looked up in PATH), or exits with 127.
[[noreturn]] inline void execOrExit(const std::vector<std::string>& argv)
{
    // Holds pointers into the strings of argv, ended by the null that execvp() requires.
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only if execvp() fails. _exit() skips the exit handlers and stdio buffers copied
    // from the parent, which would otherwise run or be written a second time.
    _exit(127);
}

// A child process with stdout and stderr captured in files; killed when the
// object goes away.
class Child {
public:
    Child(const std::vector<std::string>& argv, const std::string& dir,
        const std::map<std::string, std::string>& env = {}, bool unsetDisplay = false)
        : out_(dir + "/child" + std::to_string(counter()) + ".out"), err_(out_ + ".err")
    {
        pid_ = fork();
        if (pid_ == 0) {
            int o = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int e = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            // Standard input is empty, so a program that reads it gets end of file instead of
            // waiting.
            int n = open("/dev/null", O_RDONLY);
            dup2(n, 0);
            dup2(o, 1);
            dup2(e, 2);
            // Changes the child's environment only. DISPLAY is removed afterwards, so unsetDisplay
            // also wins over an entry in env.
            for (const auto& [k, v] : env)
                setenv(k.c_str(), v.c_str(), 1);
            if (unsetDisplay)
                unsetenv("DISPLAY");
            execOrExit(argv);
        }
    }
    ~Child()
    {
        // Once the child has been waited for, its pid may belong to another process, so exited_
        // guards the kill. Waiting after the kill leaves no zombie behind.
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    // A copy would kill and wait for the same process a second time.
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    void signal(int sig)
    {
        if (pid_ > 0 && !exited_)
            kill(pid_, sig);
    }
    // Exit code, 128+signal, or -1 if still running after timeoutMs (then killed).
    int wait(int timeoutMs)
    {
        // Later calls return the stored result, including the -1 of a timeout.
        if (exited_)
            return status_;
        const int64_t end = nowMs() + timeoutMs;
        while (true) {
            int st = 0;
            // Asks without blocking, and before the deadline is looked at, so a child that has
            // already ended is reported properly even with a timeout of 0.
            pid_t r = waitpid(pid_, &st, WNOHANG);
            if (r == pid_) {
                exited_ = true;
                // A child ended by SIGKILL, signal 9, gives 137; a program that could not be
                // started gives 127 from execOrExit().
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                return status_;
            }
            if (nowMs() >= end) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
                exited_ = true;
                status_ = -1;
                return -1;
            }
            usleep(2000);
        }
    }
    // Reads the file at each call, so while the child runs this is what it has written so far.
    std::string out() const { return readFile(out_); }
    std::string err() const { return readFile(err_); }

private:
    // Numbers the children of this test process, so that several can share a folder: child0.out
    // with child0.out.err, then child1.out.
    static int counter()
    {
        static int n = 0;
        return n++;
    }
    // out_ must stay in front of err_, whose name is built from it in the constructor.
    std::string out_, err_;
    pid_t pid_ = -1;
    bool exited_ = false;
    int status_ = -1;
};

struct RunResult {
    int status = -1;
    std::string out, err;
};

// Output is read only after wait() has returned, when the child has ended or been killed.
inline RunResult run(const std::vector<std::string>& argv, const std::string& dir, int timeoutMs = 20000)
{
    Child c(argv, dir);
    RunResult r;
    r.status = c.wait(timeoutMs);
    r.out = c.out();
    r.err = c.err();
    return r;
}

// A UDP socket bound to 127.0.0.1 (port 0: any free port).
class UdpSocket {
public:
    explicit UdpSocket(uint16_t port = 0)
    {
        // Closed on exec, so a child started meanwhile does not keep the port in use.
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // Asks for 4 MiB, so that bursts can queue until the test reads them; the system may grant
        // less.
        int buf = 4 << 20;
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        socklen_t len = sizeof a;
        // Reads the address back because for port 0 the system picks the number at bind time.
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~UdpSocket() { close(fd_); }
    // A copy would close the same descriptor twice.
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    bool bound() const { return bound_; }
    uint16_t port() const { return port_; }

    bool sendTo(uint16_t port, const char* data, size_t size)
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        // True means the system took the whole datagram, not that anyone received it.
        return sendto(fd_, data, size, 0, reinterpret_cast<sockaddr*>(&a), sizeof a) == ssize_t(size);
    }

    // One datagram, or false after timeoutMs.
    bool receive(std::string& out, int timeoutMs)
    {
        // 1500 ms become 1 s and 500000 us. timeoutMs must be above 0, since a zero time means no
        // limit to recv().
        timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        // Larger than any UDP payload over IPv4, so no datagram is cut.
        char buf[65536];
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        // A timeout is reported as -1 like other errors. A result of 0 is an empty datagram and
        // counts as received.
        if (n < 0)
            return false;
        out.assign(buf, size_t(n));
        return true;
    }

private:
    int fd_ = -1;
    bool bound_ = false;
    uint16_t port_ = 0;
};

}  // namespace tooltest
