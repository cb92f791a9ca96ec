#pragma once
// One received OSC message, copied out of its datagram: address, sender, arguments.

#include <cstdint>
#include <string>
#include <vector>

struct ofxOscArg {
    char type = 0;              // the OSC type tag
    std::int64_t intValue = 0;  // i, h, c, r, m, t, and 1/0 for T/F
    double floatValue = 0;      // f, d
    std::string stringValue;    // s, S, and the bytes of a blob
};

class ofxOscMessage {
public:
    void clear();

    const std::string& getAddress() const { return address; }
    void setAddress(const std::string& value) { address = value; }
    const std::string& getRemoteHost() const { return remoteHost; }
    int getRemotePort() const { return remotePort; }
    void setRemoteEndpoint(const std::string& host, int port);

    std::size_t getNumArgs() const { return args.size(); }
    // Argument accessors take an index below getNumArgs().
    char getArgType(std::size_t index) const { return args.at(index).type; }
    const ofxOscArg& getArg(std::size_t index) const { return args.at(index); }
    void addArg(ofxOscArg arg) { args.push_back(std::move(arg)); }

private:
    std::string address;
    std::string remoteHost;
    int remotePort = 0;
    std::vector<ofxOscArg> args;
};
