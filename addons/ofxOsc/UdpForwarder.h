#pragma once
// A tee of the wire: every datagram a receiver takes from its socket, sent on
// unchanged to each target over a connected UDP socket of its own. Sends never
// wait: what a socket cannot take at once is dropped and counted, nothing is
// queued. Shared by every receive thread once set up; the targets are fixed
// before the first receiver starts.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

namespace zentrel::net {
class ReceiveBatch;
}  // namespace zentrel::net

namespace ofxOsc {

class UdpForwarder {
public:
    // What became of the datagrams handed to one target.
    struct Counters {
        std::atomic<std::uint64_t> sent{0};  // taken by the kernel
        // Closed-port reports (ICMP port unreachable), each failing a later send with ECONNREFUSED;
        // that datagram is sent again, so sent + dropped + tooLong counts every datagram handed over.
        std::atomic<std::uint64_t> refused{0};
        std::atomic<std::uint64_t> dropped{0};  // not taken at once (EAGAIN, ENOBUFS) or another send error
        std::atomic<std::uint64_t> tooLong{0};  // over the UDP maximum, never sent
    };
    struct Target {
        std::string name;            // as the user wrote it, for the summary
        sockaddr_storage address{};  // sockaddr_in or sockaddr_in6
        int fd = -1;
        Counters counters;
    };
    // One datagram as received: its bytes in up to two pieces, length in all.
    struct Datagram {
        iovec pieces[2];
        unsigned pieceCount = 0;
        std::size_t length = 0;
    };
    // Datagrams sent to a target per system call.
    static constexpr unsigned sendBatch = 64;

    UdpForwarder() = default;
    UdpForwarder(const UdpForwarder&) = delete;
    UdpForwarder& operator=(const UdpForwarder&) = delete;
    ~UdpForwarder();

    // Opens a UDP socket connected to address (IPv4 or IPv6, length bytes); false, with the reason in
    // error, when it cannot be had.
    bool addTarget(const std::string& name, const sockaddr& address, socklen_t length, std::string& error);
    bool addTarget(const std::string& name, const sockaddr_in& address, std::string& error)
    {
        return addTarget(name, reinterpret_cast<const sockaddr&>(address), sizeof address, error);
    }
    // Whether target i lies on this machine (a loopback or local address), as the kernel routes it.
    bool targetIsLocal(std::size_t i) const;
    std::size_t targetCount() const { return targets.size(); }
    const Target& target(std::size_t i) const { return targets[i]; }

    // Sends every datagram to every target, without waiting. Any thread.
    void forward(const Datagram* datagrams, std::size_t count);
    // The first count datagrams of a batch, as recvmmsg left them; the end marker after a stop is skipped.
    void forward(const zentrel::net::ReceiveBatch& batch, unsigned count);

private:
    void sendTo(Target& target, const Datagram* datagrams, std::size_t count);

    std::deque<Target> targets;  // stable addresses: the counters are atomics
};

// "sent N, refused R, dropped D", then ", too long T" when there were any.
std::string forwardFigures(const UdpForwarder::Counters& counters);

}  // namespace ofxOsc
