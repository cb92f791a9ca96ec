// ofApp's network settings: IPv6 and the multicast groups the data ports join, from the command
// line or configuration.xml, each bad one named on standard error and left out.
#include "ofApp.h"

#include "ofLog.h"

#include <arpa/inet.h>

#include <cstring>

namespace {

void splitList(const std::string& text, std::vector<std::string>& out)
{
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = text.find(',', start);
        out.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos)
            return;
        start = comma + 1;
    }
}

// Why text is no group to join, or "" with group filled in.
std::string readGroup(const std::string& text, bool ipv6, zentrel::net::MulticastGroup& group)
{
    in_addr v4{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        group.ipv6 = false;
        group.address = ntohl(v4.s_addr);
        return IN_MULTICAST(group.address) ? "" : "not a multicast address";
    }
    if (::inet_pton(AF_INET6, text.c_str(), &group.address6) == 1) {
        group.ipv6 = true;
        if (!IN6_IS_ADDR_MULTICAST(&group.address6))
            return "not a multicast address";
        // Checked last, so that a valid IPv6 group is told apart from a text that is no address at
        // all.
        return ipv6 ? "" : "an IPv6 group needs --ipv6";
    }
    return "not an IP address";
}

}  // namespace

// Keeps the multicast values as text; prepareNetwork parses them, so it has to run afterwards.
void ofApp::readNetworkSettings(const ofxXmlSettings& settings)
{
    ipv6 = ipv6Forced || readSetting(settings, "ipv6", 0) != 0;
    const char* groups = settings.getAttributeText("multicast", "value", 0);
    // A list from the command line replaces the configured one as a whole; the two are never
    // merged.
    if (multicastGroupTexts.empty() && groups)
        splitList(groups, multicastGroupTexts);
    const char* interfaceText = settings.getAttributeText("multicastinterface", "value", 0);
    if (multicastInterfaceText.empty() && interfaceText)
        multicastInterfaceText = interfaceText;
}

void ofApp::prepareNetwork()
{
    // Repeated here so that --ipv6 also holds when readNetworkSettings has not run.
    ipv6 = ipv6 || ipv6Forced;
    // Settled before the groups are read, since readGroup refuses IPv6 groups once ipv6 is false.
    if (ipv6) {
        if (const int err = zentrel::net::ipv6Available(); err != 0) {
            ofStderrLine(std::string("zentrel: --ipv6: no IPv6 on this machine (") + std::strerror(err)
                + "); listening on IPv4 only");
            ipv6 = false;
        }
    }
    multicastInterface = 0;
    if (!multicastInterfaceText.empty()) {
        in_addr address{};
        if (::inet_pton(AF_INET, multicastInterfaceText.c_str(), &address) == 1 && address.s_addr != 0)
            multicastInterface = ntohl(address.s_addr);
        else
            ofStderrLine("zentrel: multicast interface " + ofEscapeControlChars(multicastInterfaceText)
                + ": not an IPv4 address; the routing table chooses the interface");
    }
    multicastGroups.clear();
    joinedGroupTexts.clear();
    for (const std::string& text : multicastGroupTexts) {
        zentrel::net::MulticastGroup group;
        const std::string problem = readGroup(text, ipv6, group);
        if (!problem.empty()) {
            ofStderrLine("zentrel: multicast group " + (text.empty() ? "\"\"" : ofEscapeControlChars(text)) + ": "
                + problem + "; not joined");
            continue;
        }
        // Both vectors grow together, so one index finds a group and its text; reportJoinFailures
        // relies on this.
        multicastGroups.push_back(group);
        joinedGroupTexts.push_back(text);
    }
}

void ofApp::reportJoinFailures() const
{
    // One line per group, for the first port that could not join it.
    std::vector<bool> reported(multicastGroups.size());
    for (std::int32_t k = 0; recorders && k < recorderCount; ++k) {
        // group is an index into the multicastGroups that prepareRecorder handed over, so that
        // list must stay unchanged between the recorders' setup and this call.
        for (const auto& [group, err] : recorders[k].getJoinFailures()) {
            if (reported[group])
                continue;
            reported[group] = true;
            ofStderrLine("zentrel: multicast group " + ofEscapeControlChars(joinedGroupTexts[group])
                + ": cannot join on data port " + std::to_string(recorders[k].port) + ": " + std::strerror(err)
                + "; not joined");
        }
    }
}
