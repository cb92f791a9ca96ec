// zentrel-replay --tcp: one TCP connection per recorded connection, each packet framed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "OscStreamFramer.h"

namespace zentrel::replay {

class TcpSender {
public:
    explicit TcpSender(uint32_t host) : host(host) { }                    // IPv4, host byte order
    explicit TcpSender(const unsigned char (&address6)[16]) : ipv6(true)  // IPv6, network order
    {
        std::memcpy(host6, address6, sizeof host6);
    }
    TcpSender(const TcpSender&) = delete;
    TcpSender& operator=(const TcpSender&) = delete;
    ~TcpSender() { closeAll(); }

    // Sends packet framed on the connection that stands for key, to port, connecting first when there
    // is none; false with the reason in error (the connection is closed then, the next send connects again).
    bool send(const std::string& key, int port, oscwire::StreamFramer::Framing framing, const void* packet,
        std::size_t size, std::string& error);
    // Ends every connection (FIN), in the order they were opened.
    void closeAll();

private:
    int connect(int port, std::string& error) const;

    uint32_t host = 0;
    bool ipv6 = false;
    unsigned char host6[16] = {};
    std::map<std::string, int> connections;
    std::vector<std::string> opened;  // keys in the order connected
    std::vector<unsigned char> frame;
};

}  // namespace zentrel::replay
