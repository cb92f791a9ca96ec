/*
 * Appends addresses and ports as text to a caller's string, leaving what it already holds. The
 * endpoint forms put the port after the host and bracket IPv6, whose own colons would otherwise
 * run into the port's.
 */
#include "EndpointText.h"

#include "DumpFormat.h"

namespace zentrel::dump {

namespace {

// Takes a 16-bit field, four bits at a time from the top: 0x0db8 gives "db8". The last digit is
// written in any case, so 0 gives "0".
void appendHex(std::string& out, unsigned field)
{
    static const char digits[] = "0123456789abcdef";
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
        const unsigned digit = (field >> shift) & 15;
        if (digit != 0 || started || shift == 0) {
            out += digits[digit];
            started = true;
        }
    }
}

}  // namespace

void appendIpv6(std::string& out, const unsigned char (&address)[16])
{
    unsigned fields[8];
    for (int i = 0; i < 8; ++i)
        fields[i] = unsigned{address[2 * i]} << 8 | address[2 * i + 1];
    const bool mapped
        = fields[0] == 0 && fields[1] == 0 && fields[2] == 0 && fields[3] == 0 && fields[4] == 0 && fields[5] == 0xffff;
    if (mapped) {
        out += "::ffff:";
        appendIpv4(out,
            std::uint32_t{address[12]} << 24 | std::uint32_t{address[13]} << 16 | std::uint32_t{address[14]} << 8
                | address[15]);
        return;
    }
    int bestStart = -1, bestLength = 0;
    for (int i = 0; i < 8;) {
        int j = i;
        while (j < 8 && fields[j] == 0)
            ++j;
        // Strictly longer, so the first of two equal runs wins: 1:0:0:2:0:0:3:4 becomes
        // 1::2:0:0:3:4. A single zero field is never shortened.
        if (j - i > bestLength && j - i >= 2) {
            bestStart = i;
            bestLength = j - i;
        }
        i = j == i ? i + 1 : j;
    }
    for (int i = 0; i < 8; ++i) {
        if (i == bestStart) {
            out += "::";
            // The loop's own ++i takes the last step past the run.
            i += bestLength - 1;
            continue;
        }
        // The "::" already separates the field after the run. Without a run the sum is -1, which
        // no i equals.
        if (i != 0 && i != bestStart + bestLength)
            out += ':';
        appendHex(out, fields[i]);
    }
}

void appendHost(std::string& out, const RawEndpoint& endpoint)
{
    if (endpoint.ipv6)
        appendIpv6(out, endpoint.address6);
    else
        appendIpv4(out, endpoint.address);
}

void appendEndpoint(std::string& out, const RawEndpoint& endpoint)
{
    if (endpoint.ipv6)
        out += '[';
    appendHost(out, endpoint);
    if (endpoint.ipv6)
        out += ']';
    out += ':';
    appendInteger(out, endpoint.port);
}

void appendEndpoint(std::string& out, std::string_view host, unsigned port)
{
    const bool bracketed = host.find(':') != std::string_view::npos;
    if (bracketed)
        out += '[';
    out += host;
    if (bracketed)
        out += ']';
    out += ':';
    appendInteger(out, port);
}

}  // namespace zentrel::dump
