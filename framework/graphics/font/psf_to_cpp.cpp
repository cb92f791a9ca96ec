// Converts an 8x14 PSF console font (PSF1 or PSF2, gzipped or plain) into the
// bitmap font table: 256 glyphs of 14 rows, indexed by Latin-1 code, bit 7 of
// each row byte being the leftmost pixel.
//
//   ofBitmapFontConvert FONT.psf[.gz] OUTPUT.cpp

#include <zlib.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr unsigned cellWidth = 8;
constexpr unsigned cellHeight = 14;

struct Font {
    unsigned glyphCount = 0;
    unsigned bytesPerGlyph = 0;
    std::vector<std::uint8_t> glyphs;       // glyphCount * bytesPerGlyph
    std::map<std::uint32_t, unsigned> map;  // code point -> glyph index
    bool hasTable = false;
};

std::vector<std::uint8_t> readAll(const std::string& path)
{
    gzFile in = gzopen(path.c_str(), "rb");
    if (!in)
        throw std::runtime_error("cannot open " + path);
    std::vector<std::uint8_t> data;
    std::uint8_t buffer[16384];
    int n = 0;
    while ((n = gzread(in, buffer, sizeof buffer)) > 0)
        data.insert(data.end(), buffer, buffer + n);
    int err = 0;
    const char* message = gzerror(in, &err);
    gzclose(in);
    if (n < 0 || err < 0)
        throw std::runtime_error("cannot read " + path + ": " + message);
    return data;
}

std::uint32_t le32(const std::vector<std::uint8_t>& d, std::size_t at)
{
    return d[at] | d[at + 1] << 8 | d[at + 2] << 16 | std::uint32_t(d[at + 3]) << 24;
}

void addMapping(Font& font, std::uint32_t codePoint, unsigned glyph)
{
    font.map.emplace(codePoint, glyph);  // the first glyph listed for a code point wins
}

Font parsePsf1(const std::vector<std::uint8_t>& d)
{
    if (d.size() < 4)
        throw std::runtime_error("truncated PSF1 header");
    const unsigned mode = d[2];
    Font font;
    font.glyphCount = (mode & 0x01) ? 512 : 256;
    font.bytesPerGlyph = d[3];
    font.hasTable = (mode & 0x06) != 0;
    if (font.bytesPerGlyph != cellHeight)
        throw std::runtime_error("font is 8x" + std::to_string(font.bytesPerGlyph) + ", not 8x14");
    const std::size_t glyphEnd = 4 + std::size_t(font.glyphCount) * font.bytesPerGlyph;
    if (d.size() < glyphEnd)
        throw std::runtime_error("truncated PSF1 glyph data");
    font.glyphs.assign(d.begin() + 4, d.begin() + glyphEnd);
    if (!font.hasTable)
        return font;

    // Per glyph: UCS-2 code points, then 0xFFFE-prefixed sequences, ended by 0xFFFF.
    unsigned glyph = 0;
    bool inSequence = false;
    for (std::size_t at = glyphEnd; at + 1 < d.size() && glyph < font.glyphCount; at += 2) {
        const std::uint16_t value = d[at] | d[at + 1] << 8;
        if (value == 0xFFFF) {
            ++glyph;
            inSequence = false;
        } else if (value == 0xFFFE) {
            inSequence = true;
        } else if (!inSequence) {
            addMapping(font, value, glyph);
        }
    }
    return font;
}

Font parsePsf2(const std::vector<std::uint8_t>& d)
{
    if (d.size() < 32)
        throw std::runtime_error("truncated PSF2 header");
    const std::uint32_t headerSize = le32(d, 8);
    const std::uint32_t flags = le32(d, 12);
    Font font;
    font.glyphCount = le32(d, 16);
    font.bytesPerGlyph = le32(d, 20);
    const std::uint32_t height = le32(d, 24);
    const std::uint32_t width = le32(d, 28);
    font.hasTable = (flags & 0x01) != 0;
    if (width != cellWidth || height != cellHeight)
        throw std::runtime_error("font is " + std::to_string(width) + "x" + std::to_string(height) + ", not 8x14");
    if (font.bytesPerGlyph != cellHeight || font.glyphCount == 0 || font.glyphCount > 65536)
        throw std::runtime_error("unexpected PSF2 glyph layout");
    const std::size_t glyphEnd = headerSize + std::size_t(font.glyphCount) * font.bytesPerGlyph;
    if (headerSize < 32 || d.size() < glyphEnd)
        throw std::runtime_error("truncated PSF2 glyph data");
    font.glyphs.assign(d.begin() + headerSize, d.begin() + glyphEnd);
    if (!font.hasTable)
        return font;

    // Per glyph: UTF-8 code points, then 0xFE-prefixed sequences, ended by 0xFF.
    unsigned glyph = 0;
    bool inSequence = false;
    std::size_t at = glyphEnd;
    while (at < d.size() && glyph < font.glyphCount) {
        const std::uint8_t lead = d[at];
        if (lead == 0xFF) {
            ++glyph;
            inSequence = false;
            ++at;
            continue;
        }
        if (lead == 0xFE) {
            inSequence = true;
            ++at;
            continue;
        }
        unsigned extra = lead < 0x80 ? 0 : lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
        std::uint32_t codePoint = extra == 0 ? lead : lead & (0x3F >> extra);
        if (at + extra >= d.size())
            throw std::runtime_error("truncated PSF2 unicode table");
        for (unsigned i = 1; i <= extra; ++i)
            codePoint = codePoint << 6 | (d[at + i] & 0x3F);
        at += 1 + extra;
        if (!inSequence)
            addMapping(font, codePoint, glyph);
    }
    return font;
}

Font parse(const std::vector<std::uint8_t>& d)
{
    if (d.size() >= 2 && d[0] == 0x36 && d[1] == 0x04)
        return parsePsf1(d);
    if (d.size() >= 4 && le32(d, 0) == 0x864AB572)
        return parsePsf2(d);
    throw std::runtime_error("not a PSF1 or PSF2 font");
}

bool isControl(unsigned code)
{
    return code < 0x20 || (code >= 0x7F && code < 0xA0);
}

// Glyph rows for each Latin-1 code; controls stay empty as they are never drawn.
std::array<std::array<std::uint8_t, cellHeight>, 256> buildTable(const Font& font, std::vector<unsigned>& missing)
{
    std::array<std::array<std::uint8_t, cellHeight>, 256> table{};
    for (unsigned code = 0; code < 256; ++code) {
        if (isControl(code))
            continue;
        unsigned glyph = code;
        if (font.hasTable) {
            auto it = font.map.find(code);
            if (it == font.map.end()) {
                missing.push_back(code);
                continue;
            }
            glyph = it->second;
        }
        if (glyph >= font.glyphCount) {
            missing.push_back(code);
            continue;
        }
        for (unsigned row = 0; row < cellHeight; ++row)
            table[code][row] = font.glyphs[std::size_t(glyph) * font.bytesPerGlyph + row];
    }
    return table;
}

std::string baseName(const std::string& path)
{
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string emit(const std::array<std::array<std::uint8_t, cellHeight>, 256>& table, const std::string& source)
{
    std::ostringstream out;
    out << "// Generated from " << source << " by ofBitmapFontConvert. Do not edit.\n"
        << "#include \"ofBitmapFontData.h\"\n\n"
        << "const char ofBitmapFontSource[] = \"" << source << "\";\n\n"
        << "const std::uint8_t ofBitmapFontGlyphs[256][" << cellHeight << "] = {\n";
    char hex[8];
    for (unsigned code = 0; code < 256; ++code) {
        out << "    {";
        for (unsigned row = 0; row < cellHeight; ++row) {
            std::snprintf(hex, sizeof hex, "0x%02x", table[code][row]);
            out << hex << (row + 1 < cellHeight ? "," : "");
        }
        out << "}, // " << code;
        if (code > 0x20 && code < 0x7F && code != '\\')
            out << " '" << char(code) << "'";
        out << "\n";
    }
    out << "};\n";
    return out.str();
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s FONT.psf[.gz] OUTPUT.cpp\n", argv[0]);
        return 2;
    }
    const std::string input = argv[1];
    const std::string output = argv[2];
    try {
        const Font font = parse(readAll(input));
        std::vector<unsigned> missing;
        const auto table = buildTable(font, missing);
        for (unsigned code : missing) {
            if (code < 0x7F)
                throw std::runtime_error("font has no glyph for ASCII " + std::to_string(code));
        }
        if (!missing.empty())
            std::fprintf(
                stderr, "%s: %zu Latin-1 characters have no glyph and stay blank\n", input.c_str(), missing.size());

        const std::string text = emit(table, baseName(input));
        const std::string temp = output + ".tmp";
        {
            std::ofstream out(temp, std::ios::binary | std::ios::trunc);
            out << text;
            if (!out)
                throw std::runtime_error("cannot write " + temp);
        }
        if (std::rename(temp.c_str(), output.c_str()) != 0)
            throw std::runtime_error("cannot write " + output);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", input.c_str(), e.what());
        return 1;
    }
    return 0;
}
