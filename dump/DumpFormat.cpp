/*
 * Turns numbers and addresses into text and record bytes into their stored form. The append
 * functions write into a small stack array through their write counterparts and add just the part
 * up to the returned end, so bytes written beyond that end never reach the string.
 */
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

namespace {

// Each octet's digits and a dot, in four bytes, and how many of them that is.
struct OctetTexts {
    // No terminator: 105 fills all four bytes as "105.", while 7 is "7." with size 2.
    char text[256][4];
    unsigned char size[256];
    constexpr OctetTexts() : text(), size()
    {
        for (int octet = 0; octet < 256; ++octet) {
            int n = 0;
            if (octet >= 100)
                text[octet][n++] = static_cast<char>('0' + octet / 100);
            // Tests the octet, not the digit, so 105 keeps its middle zero.
            if (octet >= 10)
                text[octet][n++] = static_cast<char>('0' + octet / 10 % 10);
            text[octet][n++] = static_cast<char>('0' + octet % 10);
            text[octet][n++] = '.';
            size[octet] = static_cast<unsigned char>(n);
        }
    }
};
constexpr OctetTexts octetTexts{};

}  // namespace

char* writeIpv4(char* at, std::uint32_t address)
{
    for (int shift = 24; shift >= 0; shift -= 8) {
        const unsigned octet = (address >> shift) & 0xFF;
        // Copying a fixed four bytes avoids a variable-length copy. The surplus is overwritten by
        // the next octet or lies past the returned end, which is why 16 bytes must be free.
        std::memcpy(at, octetTexts.text[octet], 4);
        at += octetTexts.size[octet];
    }
    return at - 1;  // the last dot
}

void appendIpv4(std::string& out, std::uint32_t address)
{
    char text[16];
    out.append(text, static_cast<std::size_t>(writeIpv4(text, address) - text));
}

void RecordCursor::putLarge(std::string_view bytes)
{
    // Buffered bytes precede this piece in the record, so they must reach the string first.
    finish();
    out.append(bytes.data(), bytes.size());
}

void appendStored(std::string& out, const char* data, std::size_t size)
{
    static_assert(storedLineEnd.size() == 2 && storedLineEnd[1] == '\n', "a line feed gains one byte before it");
    const char* end = data + size;
    const char* lineFeed;
    while ((lineFeed = static_cast<const char*>(std::memchr(data, '\n', static_cast<std::size_t>(end - data))))) {
        // Up to the line feed, which then becomes the stored line end.
        out.append(data, static_cast<std::size_t>(lineFeed - data) + 1);
        // The copied line feed is turned into CR and a new one added: "a\nb" becomes "a\r\nb". A
        // CR already in the data stays, so CR LF is stored as CR CR LF.
        out.back() = storedLineEnd[0];
        out.push_back('\n');
        data = lineFeed + 1;
    }
    out.append(data, static_cast<std::size_t>(end - data));
}

}  // namespace zentrel::dump
