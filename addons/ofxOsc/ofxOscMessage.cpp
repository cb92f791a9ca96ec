/*
 * Returns a message to its default state, and sets its sender's host and port together.
 */
#include "ofxOscMessage.h"

void ofxOscMessage::clear()
{
    address.clear();
    remoteHost.clear();
    remotePort = 0;
    tag = 0;
}

void ofxOscMessage::setRemoteEndpoint(const std::string& host, int port)
{
    remoteHost = host;
    remotePort = port;
}
