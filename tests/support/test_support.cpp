#include "test_support.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#ifndef ZENTREL_BINARY
#error "ZENTREL_BINARY must name the recorder executable"
#endif

namespace fs = std::filesystem;

namespace testsupport {

TempDir::TempDir()
{
    char pattern[] = "/tmp/zentrel-test-XXXXXX";
    if (!mkdtemp(pattern))
        throw std::runtime_error("mkdtemp failed");
    dir = pattern;
}

TempDir::~TempDir()
{
    std::error_code ignored;
    fs::remove_all(dir, ignored);
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void writeFile(const std::string& path, const std::string& content)
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::vector<std::string> listFiles(const std::string& dir, const std::string& suffix)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        std::string name = entry.path().filename().string();
        if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string configuration(int control, int dataPort, int skeletons, int streamers)
{
    return "<zentrel><control value=\"" + std::to_string(control) + "\"/><dataport value=\"" +
           std::to_string(dataPort) + "\"/><skeletonnum value=\"" + std::to_string(skeletons) +
           "\"/><streamersnum value=\"" + std::to_string(streamers) + "\"/></zentrel>\n";
}

std::string addressOnly(const std::string& address)
{
    std::string bytes = address;
    bytes.append(4 - address.size() % 4, '\0');
    return bytes;
}

UdpSender::UdpSender() : fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0))
{
    if (fd < 0)
        throw std::runtime_error("socket failed");
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
}

UdpSender::~UdpSender() { ::close(fd); }

void UdpSender::send(int port, const std::string& datagram) const
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

int UdpSender::localPort() const
{
    sockaddr_in local{};
    socklen_t length = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    return ntohs(local.sin_port);
}

namespace {
// Socket inodes of /proc/net/udp lines, by local port.
std::vector<std::pair<int, std::string>> udpTable()
{
    std::vector<std::pair<int, std::string>> rows;
    std::ifstream in("/proc/net/udp");
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream row(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        row >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        auto colon = local.find(':');
        if (colon == std::string::npos)
            continue;
        rows.emplace_back(std::stoi(local.substr(colon + 1), nullptr, 16), inode);
    }
    return rows;
}
}

std::set<int> boundUdpPorts(pid_t pid)
{
    std::set<std::string> inodes;
    std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(fdDir, ec)) {
        std::string target = fs::read_symlink(entry.path(), ec).string();
        if (!ec && target.rfind("socket:[", 0) == 0)
            inodes.insert(target.substr(8, target.size() - 9));
    }
    std::set<int> ports;
    for (const auto& [port, inode] : udpTable())
        if (inodes.count(inode))
            ports.insert(port);
    return ports;
}

bool udpPortBound(int port)
{
    for (const auto& row : udpTable())
        if (row.first == port)
            return true;
    return false;
}

bool udpPortsBound(pid_t pid, const std::set<int>& ports)
{
    auto bound = boundUdpPorts(pid);
    return std::includes(bound.begin(), bound.end(), ports.begin(), ports.end());
}

int freeUdpPort()
{
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t length = sizeof address;
    int port = -1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

std::uint64_t udpDrops(int port)
{
    std::uint64_t total = 0;
    std::ifstream in("/proc/net/udp");
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream row(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode, ref, pointer;
        std::uint64_t drops = 0;
        row >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode >> ref
            >> pointer >> drops;
        auto colon = local.find(':');
        if (colon != std::string::npos && std::stoi(local.substr(colon + 1), nullptr, 16) == port)
            total += drops;
    }
    return total;
}

AppProcess::AppProcess(const TempDir& where, bool withDisplay) : home(where.path()), display(withDisplay)
{
    fs::copy_file(ZENTREL_BINARY, home + "/zentrel", fs::copy_options::overwrite_existing);
    fs::create_directories(home + "/data");
}

AppProcess::~AppProcess()
{
    if (child > 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }
}

void AppProcess::start(const std::vector<std::string>& args)
{
    std::string exe = home + "/zentrel";
    std::string out = home + "/stdout.txt";
    std::string err = home + "/stderr.txt";
    std::vector<char*> argv{const_cast<char*>(exe.c_str())};
    for (const auto& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    child = ::fork();
    if (child == 0) {
        int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int n = ::open("/dev/null", O_RDONLY);
        ::dup2(n, 0);
        ::dup2(stdoutFd >= 0 ? stdoutFd : o, 1);
        ::dup2(e, 2);
        if (!display) {
            ::unsetenv("DISPLAY");
            ::unsetenv("WAYLAND_DISPLAY");
        }
        if (::chdir(home.c_str()) != 0)
            ::_exit(126);
        ::execv(exe.c_str(), argv.data());
        ::_exit(127);
    }
}

int AppProcess::terminate(std::chrono::milliseconds timeout) { return signalAndWait(SIGTERM, timeout); }

int AppProcess::signalAndWait(int signo, std::chrono::milliseconds timeout)
{
    if (child <= 0)
        return -1;
    if (signo)
        ::kill(child, signo);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        pid_t done = ::waitpid(child, &status, WNOHANG);
        if (done == child) {
            child = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
}

std::vector<std::string> dumpRecords(const std::string& stored)
{
    std::string content;
    content.reserve(stored.size());
    for (std::size_t i = 0; i < stored.size(); ++i) {
        if (stored[i] == '\r' && i + 1 < stored.size() && stored[i + 1] == '\n')
            continue;
        content += stored[i];
    }

    std::vector<std::string> records;
    std::size_t pos = 0;
    auto field = [&](std::size_t fixedLength) -> bool {
        if (fixedLength) {
            if (pos + fixedLength >= content.size() || content[pos + fixedLength] != '\0')
                return false;
            pos += fixedLength + 1;
            return true;
        }
        std::size_t end = content.find('\0', pos);
        if (end == std::string::npos)
            return false;
        pos = end + 1;
        return true;
    };
    while (pos < content.size()) {
        std::size_t begin = pos;
        bool ok = true;
        for (int f = 0; f < 5 && ok; ++f)
            ok = field(0);
        std::size_t tagsBegin = pos;
        ok = ok && field(0);
        if (!ok)
            break;
        std::string tags = content.substr(tagsBegin, pos - 1 - tagsBegin);
        for (char tag : tags) {
            if (!ok)
                break;
            if (tag == 'c')
                ok = field(1);
            else if (std::strchr("ihfds", tag))
                ok = field(0);
        }
        if (!ok || pos >= content.size() || content[pos] != '\n')
            break;
        ++pos;
        records.push_back(content.substr(begin, pos - begin));
    }
    return records;
}

std::vector<std::string> fields(const std::string& record)
{
    std::vector<std::string> parts;
    std::size_t begin = 0;
    for (std::size_t i = 0; i < record.size(); ++i) {
        if (record[i] == '\0') {
            parts.push_back(record.substr(begin, i - begin));
            begin = i + 1;
        }
    }
    return parts;
}

} // namespace testsupport
