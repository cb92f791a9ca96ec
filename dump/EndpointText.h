#pragma once
// The text of a sender or destination: dotted decimal for IPv4, RFC 5952 for IPv6, and
// ADDRESS:PORT with the IPv6 address in brackets.
// Errors: none; every address has a text.

#include "RawDatagram.h"

#include <string>
#include <string_view>

namespace zentrel::dump {

// RFC 5952: lower-case hex, no leading zeros, the first longest run of two or more zero
// fields as "::"; ::ffff:0:0/96 with its IPv4 part in dotted decimal.
void appendIpv6(std::string& out, const unsigned char (&address)[16]);
// The address alone: dotted decimal or RFC 5952.
void appendHost(std::string& out, const RawEndpoint& endpoint);
// 192.168.0.5:57120 or [2001:db8::5]:9000.
void appendEndpoint(std::string& out, const RawEndpoint& endpoint);
// As appendEndpoint for an address already in text (a dump's sender field): brackets when it holds ':'.
void appendEndpoint(std::string& out, std::string_view host, unsigned port);

}  // namespace zentrel::dump
