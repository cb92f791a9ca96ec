#include "DumpFormat.h"

#include <cstring>

namespace zentrel::dump {

void appendReal(std::string& out, double value)
{
    char text[numberRoom];
    out.append(text, static_cast<std::size_t>(writeReal(text, value) - text));
}

char* writeSenderAddress(char* at, std::uint32_t address)
{
    if (address != 0xFFFFFFFFu)
        return writeIpv4(at, address);
    std::memcpy(at, "<any>", 5);
    return at + 5;
}

void appendSenderAddress(std::string& out, std::uint32_t address)
{
    char text[16];
    out.append(text, static_cast<std::size_t>(writeSenderAddress(text, address) - text));
}

char* writeIpv4(char* at, std::uint32_t address)
{
    for (int shift = 24; shift >= 0; shift -= 8) {
        const unsigned octet = (address >> shift) & 0xFF;
        if (octet >= 100)
            *at++ = static_cast<char>('0' + octet / 100);
        if (octet >= 10)
            *at++ = static_cast<char>('0' + octet / 10 % 10);
        *at++ = static_cast<char>('0' + octet % 10);
        if (shift)
            *at++ = '.';
    }
    return at;
}

void appendIpv4(std::string& out, std::uint32_t address)
{
    char text[16];
    out.append(text, static_cast<std::size_t>(writeIpv4(text, address) - text));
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
