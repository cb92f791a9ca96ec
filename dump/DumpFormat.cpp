#include "DumpFormat.h"

#include <cstring>

namespace zentrel::dump {

void appendReal(std::string& out, double value)
{
    char text[32];
    auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::general, 6);
    out.append(text, result.ptr);
}

void appendSenderAddress(std::string& out, std::uint32_t address)
{
    if (address == 0xFFFFFFFFu)
        out += "<any>";
    else
        appendIpv4(out, address);
}

void appendIpv4(std::string& out, std::uint32_t address)
{
    for (int shift = 24; shift >= 0; shift -= 8) {
        appendInteger(out, static_cast<int>((address >> shift) & 0xFF));
        if (shift)
            out += '.';
    }
}

void appendStored(std::string& out, const char* data, std::size_t size)
{
    const char* end = data + size;
    while (data < end) {
        const char* lineFeed = static_cast<const char*>(std::memchr(data, '\n', static_cast<std::size_t>(end - data)));
        if (!lineFeed) {
            out.append(data, end);
            return;
        }
        out.append(data, lineFeed);
        out.append(storedLineEnd.data(), storedLineEnd.size());
        data = lineFeed + 1;
    }
}

}  // namespace zentrel::dump
