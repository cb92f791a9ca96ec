#include "ofxOscReceiver.h"

#include "OscPacketWalk.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <vector>

namespace {
std::string withReason(const char* what, int err)
{
    return std::string(what) + ": " + std::strerror(err);
}
}

ofxOscReceiver::~ofxOscReceiver() { stop(); }

bool ofxOscReceiver::setup(int port)
{
    stop();
    lastError.clear();
    boundPort = port;
    if (port < 1 || port > 65535) {
        lastError = "outside 1-65535";
        return false;
    }

    socketFd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (socketFd < 0) {
        lastError = withReason("unable to create udp socket", errno);
        return false;
    }
    int on = 1;
    ::setsockopt(socketFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);

    // Never shrink the kernel's default; only raise it to the minimum.
    int current = 0;
    socklen_t length = sizeof current;
    if (::getsockopt(socketFd, SOL_SOCKET, SO_RCVBUF, &current, &length) != 0 || current < minReceiveBufferSize) {
        int wanted = minReceiveBufferSize;
        ::setsockopt(socketFd, SOL_SOCKET, SO_RCVBUF, &wanted, sizeof wanted);
    }

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(socketFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        lastError = withReason("unable to bind udp socket", errno);
        closeDescriptors();
        return false;
    }

    wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd < 0) {
        lastError = withReason("unable to create wake-up descriptor", errno);
        closeDescriptors();
        return false;
    }

    listening = true;
    receiveThread = std::thread(&ofxOscReceiver::receiveLoop, this);
    return true;
}

void ofxOscReceiver::stop()
{
    if (receiveThread.joinable()) {
        // The eventfd counter keeps the wake-up even if the loop has not reached poll yet.
        std::uint64_t one = 1;
        ssize_t written;
        do {
            written = ::write(wakeFd, &one, sizeof one);
        } while (written < 0 && errno == EINTR);
        receiveThread.join();
    }
    closeDescriptors();
    listening = false;
}

void ofxOscReceiver::closeDescriptors()
{
    if (socketFd >= 0)
        ::close(socketFd);
    if (wakeFd >= 0)
        ::close(wakeFd);
    socketFd = -1;
    wakeFd = -1;
}

void ofxOscReceiver::receiveLoop()
{
    // One byte more than the largest accepted datagram; MSG_TRUNC reports the real length.
    std::vector<char> buffer(maxDatagramSize + 1);
    pollfd fds[2] = {{socketFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    while (true) {
        int ready = ::poll(fds, 2, -1);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents != 0)
            return;
        if (fds[0].revents == 0)
            continue;

        // Drain what is queued, then go back to waiting.
        for (int i = 0; i < 64; ++i) {
            sockaddr_in from{};
            socklen_t fromLength = sizeof from;
            ssize_t n = ::recvfrom(socketFd, buffer.data(), buffer.size(), MSG_TRUNC,
                                   reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                break; // EAGAIN, or an error the next poll reports again
            }
            if (n == 0 || static_cast<std::size_t>(n) > maxDatagramSize)
                continue;
            IpEndpointName sender(ntohl(from.sin_addr.s_addr), ntohs(from.sin_port));
            try {
                ProcessPacket(buffer.data(), static_cast<int>(n), sender);
            } catch (const std::exception&) {
                rejected.fetch_add(1, std::memory_order_relaxed);
            }
        }
    }
}

void ofxOscReceiver::ProcessPacket(const char* data, int size, const IpEndpointName& remoteEndpoint)
{
    if (size <= 0) {
        rejected.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // Two captured pointers keep the callback inside std::function's small buffer: no allocation per datagram.
    struct Dispatch {
        const IpEndpointName& sender;
        bool faulty;
    } dispatch{remoteEndpoint, false};
    bool whole = ofxOsc::walkPacket(data, static_cast<std::size_t>(size),
        [this, &dispatch](const char* message, std::size_t length) {
            if (dispatch.faulty)
                return;
            try {
                osc::ReceivedPacket packet(message, length);
                ProcessMessage(osc::ReceivedMessage(packet), dispatch.sender);
            } catch (const osc::Exception&) {
                // oscpack refused what the walk let through: drop the rest of the datagram.
                dispatch.faulty = true;
            }
        });
    if (!whole || dispatch.faulty)
        rejected.fetch_add(1, std::memory_order_relaxed);
}

void ofxOscReceiver::ProcessMessage(const osc::ReceivedMessage& message, const IpEndpointName& remoteEndpoint)
{
    // Commands are told apart by their address; arguments are not kept.
    ofxOscMessage entry;
    entry.setAddress(message.AddressPattern());
    char host[IpEndpointName::ADDRESS_STRING_LENGTH];
    remoteEndpoint.AddressAsString(host);
    entry.setRemoteEndpoint(host, remoteEndpoint.port);

    std::lock_guard<std::mutex> guard(queueMutex);
    if (queue.size() >= maxQueuedMessages) {
        queue.pop_front();
        dropped.fetch_add(1, std::memory_order_relaxed);
    }
    queue.push_back(std::move(entry));
    queued.store(queue.size(), std::memory_order_release);
}

bool ofxOscReceiver::getNextMessage(ofxOscMessage& message)
{
    std::lock_guard<std::mutex> guard(queueMutex);
    if (queue.empty())
        return false;
    message = std::move(queue.front());
    queue.pop_front();
    queued.store(queue.size(), std::memory_order_release);
    return true;
}
