/*
 * Gives tests a loopback UDP socket that notes when a datagram reached the kernel, and reads /proc
 * to report what a process holds. The socket asks for kernel timestamps when it is built, and
 * receive() turns a stamp into a time on the monotonic clock. Port questions join two sources: the
 * socket inodes behind a process's descriptors, and the inode and port columns of /proc/net/udp.
 * The /proc helpers take a snapshot at each call, so a caller waiting for a change has to ask
 * again.
 */
#include "test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace testsupport {

namespace {
// Takes the port in host order; port 0 in a bind lets the kernel choose a free one.
sockaddr_in loopback(std::uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}
}  // namespace

// A socket that can't be created throws, but a failed bind only leaves isBound false, so a test
// can probe a port that is taken.
UdpSocket::UdpSocket(std::uint16_t port) : fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0))
{
    if (fd < 0)
        throw std::runtime_error("socket failed");
    // Asks for 4194304 bytes so that bursts can queue while the test is busy; the result isn't
    // checked, since the kernel may cap the size.
    int buffer = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    // Makes the kernel attach the SCM_TIMESTAMPNS control message that receive() looks for.
    int stamp = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &stamp, sizeof stamp);
    sockaddr_in local = loopback(port);
    isBound = ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
    // Reading the address back gives the port the kernel chose when the caller passed 0.
    socklen_t length = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    localPortNumber = ntohs(local.sin_port);
}

UdpSocket::~UdpSocket()
{
    ::close(fd);
}

bool UdpSocket::sendTo(std::uint16_t port, const char* data, std::size_t size) const
{
    sockaddr_in to = loopback(port);
    // True means the kernel took the whole datagram, not that anyone received it.
    return ::sendto(fd, data, size, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == ssize_t(size);
}

// Returns false on a timeout or other error and then leaves out, arrival and stampNs as they were.
// A timeout of 0 means waiting without limit, as SO_RCVTIMEO defines it.
bool UdpSocket::receive(std::string& out, int timeoutMs)
{
    // 1500 ms becomes 1 s and 500000 microseconds.
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Larger than the biggest UDP payload over IPv4, 65507 bytes, so no datagram is truncated.
    char buffer[65536];
    iovec data{buffer, sizeof buffer};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    msghdr m{};
    m.msg_iov = &data;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(fd, &m, 0);
    if (n < 0)
        return false;
    // An empty datagram has n == 0 and counts as received, with out empty.
    out.assign(buffer, std::size_t(n));
    // Both stay -1 if the datagram carries no stamp, so an earlier datagram's times aren't
    // reported for this one.
    arrival = -1;
    stampNs = -1;
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
            // the stamp is on the real-time clock: its age, taken from the monotonic now
            timespec stamp, real, mono;
            std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
            stampNs = std::int64_t(stamp.tv_sec) * 1000000000 + stamp.tv_nsec;
            clock_gettime(CLOCK_REALTIME, &real);
            clock_gettime(CLOCK_MONOTONIC, &mono);
            // The nanosecond difference may be negative and still sums correctly: stamp 9.9 s and
            // now 10.1 s give 1000000000 - 800000000 = 200 ms. The clamp covers a real-time clock
            // set back since the stamp.
            const std::int64_t ageNs = std::max<std::int64_t>(
                0, (std::int64_t(real.tv_sec) - stamp.tv_sec) * 1000000000 + (real.tv_nsec - stamp.tv_nsec));
            arrival = (std::int64_t(mono.tv_sec) * 1000000000 + mono.tv_nsec - ageNs) / 1000000;
        }
    }
    return true;
}

namespace {
// Socket inodes of /proc/net/udp lines, by local port.
std::vector<std::pair<int, std::string>> udpTable()
{
    std::vector<std::pair<int, std::string>> rows;
    std::ifstream in("/proc/net/udp");
    std::string line;
    // Skips the column headings.
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream row(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        row >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        auto colon = local.find(':');
        if (colon == std::string::npos)
            continue;
        // The port is the hexadecimal part after the colon: "0100007F:1F90" gives 8080.
        rows.emplace_back(std::stoi(local.substr(colon + 1), nullptr, 16), inode);
    }
    return rows;
}
}  // namespace

// Keeps the table rows whose inode is among the process's descriptors. A process that is gone or
// may not be inspected gives an empty set.
std::set<int> boundUdpPorts(pid_t pid)
{
    std::set<std::string> inodes;
    std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(fdDir, ec)) {
        std::string target = fs::read_symlink(entry.path(), ec).string();
        // A descriptor closed since the listing sets ec and is skipped. For "socket:[12345]", 14
        // characters, substr(8, 5) leaves "12345".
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
    // std::includes needs sorted ranges, which std::set provides; an empty ports set yields true.
    return std::includes(bound.begin(), bound.end(), ports.begin(), ports.end());
}

// Binds to port 0, reads the chosen port and closes the socket, so the port is not reserved for
// the caller. Returns -1 on failure.
int freeUdpPort()
{
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t length = sizeof address;
    int port = -1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0
        && ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

// Sums the last column over the sockets bound to the port; 0 also when there is none.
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

// Counts the entries of a directory such as "fd" or "task" under /proc/PID; the error_code forms
// keep a process that exits meanwhile from throwing.
int procEntries(pid_t pid, const char* what)
{
    int n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/" + what, ec);
         !ec && it != fs::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}

// Builds one line per thread: id, name, state and wait channel, then the kernel stack frames
// joined by " < ".
std::string threadStates(pid_t pid)
{
    auto firstLine = [](const std::string& text) { return text.substr(0, text.find('\n')); };
    std::string out;
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
         !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string task = it->path().string();
        // stat: "tid (name) S ...": the state follows the name's closing parenthesis.
        const std::string stat = readFile(task + "/stat");
        // Searched from the end because a thread name may itself contain ')'.
        const std::size_t close = stat.rfind(')');
        const char state = close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
        out += it->path().filename().string() + " " + firstLine(readFile(task + "/comm")) + " " + state + " "
            + firstLine(readFile(task + "/wchan"));
        std::string stack = readFile(task + "/stack");
        // The last frame may lack a newline, so end is clamped to the size. Frames stop once the
        // text reaches 64 KiB.
        for (std::size_t at = 0, end; at < stack.size() && out.size() < 64 * 1024; at = end + 1) {
            end = std::min(stack.find('\n', at), stack.size());
            const std::string frame = stack.substr(at, end - at);
            // Drops the address part: "[<0>] do_select+0x1/0x2" becomes "do_select+0x1/0x2".
            const std::size_t name = frame.find("] ");
            out += " < " + (name == std::string::npos ? frame : frame.substr(name + 2));
        }
        out += "\n";
    }
    return out;
}

}  // namespace testsupport
