/*
 * Turns arbitrary bytes into C-style or JSON text, appending to the caller's string and leaving
 * what it already holds in place. utf8Sequence is the shared base: it tells how many bytes form
 * one character, and the writers copy such a sequence whole or fall back to escaping a single
 * byte. appendAddress goes through appendQuoted to appendCEscaped, while appendJsonMessageHead
 * goes through appendJsonText, which checks the whole text before it picks the JSON form. No state
 * is kept between calls.
 */
#include "text_escape.h"

#include <cstdio>

namespace zentrel::oscdecode {
namespace {

// Three digits even for small values, so a digit that follows in the text cannot join the escape:
// byte 0x07 becomes \007. The buffer just fits the backslash, the digits and the terminator.
void appendOctal(std::string& out, unsigned char b)
{
    char buf[5];
    std::snprintf(buf, sizeof buf, "\\%03o", b);
    out += buf;
}

bool needsQuotes(std::string_view a)
{
    if (a.empty())
        return true;
    for (char ch : a) {
        const unsigned char b = static_cast<unsigned char>(ch);
        // The bound 0x20 takes in the space, so an unquoted address stays one word. The cast above
        // keeps bytes from 0x80 up from comparing as negative where char is signed.
        if (b <= 0x20 || b >= 0x7f || b == '"' || b == '\\' || b == '\'')
            return true;
    }
    return false;
}

const char hexDigits[] = "0123456789abcdef";

}  // namespace

std::size_t utf8Sequence(std::string_view s, std::size_t i, uint32_t* codePoint)
{
    const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
    // i may equal s.size(), which gives 0, but must not exceed it, or n wraps around to a huge
    // length.
    const std::size_t n = s.size() - i;
    if (n == 0)
        return 0;
    uint32_t cp;
    std::size_t len;
    if (p[0] < 0x80) {
        cp = p[0];
        len = 1;
    } else if (p[0] >= 0xC2 && p[0] <= 0xDF) {
        // Lead bytes C0 and C1 could only start overlong forms of ASCII, so they end in the last
        // branch, as stray continuation bytes do.
        cp = p[0] & 0x1F;
        len = 2;
    } else if (p[0] >= 0xE0 && p[0] <= 0xEF) {
        cp = p[0] & 0x0F;
        len = 3;
    } else if (p[0] >= 0xF0 && p[0] <= 0xF4) {
        cp = p[0] & 0x07;
        len = 4;
    } else {
        return 0;
    }
    // Tested before the loop reads p[k], so a sequence cut off by the end of the text is not read
    // past it.
    if (len > n)
        return 0;
    for (std::size_t k = 1; k < len; ++k) {
        if ((p[k] & 0xC0) != 0x80)
            return 0;
        // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
        cp = (cp << 6) | (p[k] & 0x3F);
    }
    // Two-byte overlongs are already excluded by the lead byte. E0 80 80 does get here, with cp 0,
    // and is refused.
    const bool overlong = (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
    if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    if (codePoint)
        *codePoint = cp;
    return len;
}

// Steps from one sequence to the next. Empty text counts as valid, so appendJsonText writes it as
// a plain empty string.
bool isValidUtf8(std::string_view s)
{
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t len = utf8Sequence(s, i);
        if (!len)
            return false;
        i += len;
    }
    return true;
}

void appendCEscaped(std::string& out, std::string_view s, char quote)
{
    for (std::size_t i = 0; i < s.size(); ++i) {
        const unsigned char b = static_cast<unsigned char>(s[i]);
        if (b == '\n') {
            out += "\\n";
        } else if (b == '\r') {
            out += "\\r";
        } else if (b == '\t') {
            out += "\\t";
        } else if (b == '\\') {
            out += "\\\\";
        } else if (b == 0) {
            // \0 followed by an octal digit would read as one longer escape
            const bool digitNext = i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '7';
            out += digitNext ? "\\000" : "\\0";
        } else if (b == static_cast<unsigned char>(quote)) {
            out += '\\';
            out += quote;
        } else if (b < 0x20 || b == 0x7f) {
            appendOctal(out, b);
        } else if (b < 0x80) {
            out += char(b);
        } else {
            uint32_t cp = 0;
            const std::size_t len = utf8Sequence(s, i, &cp);
            // U+0080 to U+009F are control characters and are escaped although they are valid: C2
            // 85 becomes \302\205, since the second byte, met alone in the next round, is no
            // sequence of its own.
            if (len && cp >= 0xA0) {
                out.append(s.substr(i, len));
                // The loop's ++i makes the last step.
                i += len - 1;
            } else {
                appendOctal(out, b);
            }
        }
    }
}

void appendQuoted(std::string& out, std::string_view s, char quote)
{
    out += quote;
    appendCEscaped(out, s, quote);
    out += quote;
}

void appendAddress(std::string& out, std::string_view address)
{
    if (needsQuotes(address))
        appendQuoted(out, address, '"');
    else
        out.append(address);
}

void appendJsonString(std::string& out, std::string_view s)
{
    out += '"';
    for (std::size_t i = 0; i < s.size(); ++i) {
        const unsigned char b = static_cast<unsigned char>(s[i]);
        if (b == '"' || b == '\\') {
            out += '\\';
            out += char(b);
        } else if (b == '\n') {
            out += "\\n";
        } else if (b == '\r') {
            out += "\\r";
        } else if (b == '\t') {
            out += "\\t";
        } else if (b >= 0x20 && b < 0x7f) {
            out += char(b);
        } else {
            // Unlike in appendCEscaped, U+0080 to U+009F pass through, as JSON allows them raw. A
            // byte below 0x80 that gets here is a control byte or 0x7f; utf8Sequence would accept
            // it as one character and let it out unescaped.
            const std::size_t len = b >= 0x80 ? utf8Sequence(s, i) : 0;
            if (len) {
                out.append(s.substr(i, len));
                i += len - 1;
            } else {
                out += "\\u00";
                out += hexDigits[b >> 4];
                out += hexDigits[b & 15];
            }
        }
    }
    out += '"';
}

void appendJsonText(std::string& out, std::string_view s)
{
    if (isValidUtf8(s)) {
        appendJsonString(out, s);
        return;
    }
    out += "{\"latin1\":\"";
    for (char ch : s) {
        const unsigned char b = static_cast<unsigned char>(ch);
        if (b == '"' || b == '\\') {
            out += '\\';
            out += char(b);
        } else if (b >= 0x20 && b < 0x7f) {
            out += char(b);
        } else {
            out += "\\u00";
            out += hexDigits[b >> 4];
            out += hexDigits[b & 15];
        }
    }
    out += "\"}";
}

void appendJsonMessageHead(std::string& out, std::string_view address, std::string_view types)
{
    out += "\"address\":";
    appendJsonText(out, address);
    out += ",\"types\":";
    appendJsonText(out, types);
    out += ",\"args\":[";
}

}  // namespace zentrel::oscdecode
