/*
 * Reads a rendered frame back from OpenGL, saves it as a PNG, and compares its pixels with what
 * the text layout predicts. Frames are stored top row first, so the checks can index pixels with
 * the same coordinates as layout cells and masks. Both checks collect readable lines through add
 * and finish, and an empty result means the check passed. checkInkInBoxes asks whether ink stays
 * within the text lines, whatever its shape, while compareWithMask judges every pixel.
 */
#include "frame_check.h"

#include "ofGraphics.h"

#include <GL/gl.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace testsupport {

namespace {

// The limit applies to each counter separately, so a check with two kinds of problem can report
// eight of both.
constexpr std::size_t maxReported = 8;

// The count keeps rising after the list is full, which is what lets finish state the true total:
// 20 wrong pixels give eight lines and then "... 20 wrong pixels in all". With eight or fewer,
// finish adds nothing.
void add(Problems& problems, std::size_t& count, const std::string& line)
{
    if (count++ < maxReported)
        problems.push_back(line);
}

void finish(Problems& problems, std::size_t count, const std::string& what)
{
    if (count > maxReported)
        problems.push_back("... " + std::to_string(count) + " " + what + " in all");
}

std::string at(int x, int y)
{
    return "(" + std::to_string(x) + "," + std::to_string(y) + ")";
}

// The components are promoted to int before subtracting, so 0 - 255 gives -255 and does not wrap.
// The limit is inclusive and applies to each component alone: with tolerance 1, 127 matches 128.
bool near(const Rgba& a, const Rgba& b, int tolerance)
{
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance
        && std::abs(a.a - b.a) <= tolerance;
}

// PNG stores integers with the high byte first: 350 is written as 00 00 01 5E.
void put32(std::string& out, std::uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(char((v >> shift) & 0xFF));
}

// The length field counts the data alone, while the checksum covers type and data but not the
// length. Exactly four characters are read from type.
void chunk(std::string& out, const char* type, const std::string& data)
{
    put32(out, std::uint32_t(data.size()));
    std::string body(type, 4);
    body += data;
    out += body;
    put32(out, std::uint32_t(crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()))));
}

}  // namespace

std::string describe(const Rgba& c)
{
    std::ostringstream out;
    out << "rgba(" << int(c.r) << "," << int(c.g) << "," << int(c.b) << "," << int(c.a) << ")";
    return out.str();
}

Frame readFramebuffer(int width, int height)
{
    Frame frame;
    frame.width = std::max(width, 0);
    frame.height = std::max(height, 0);
    // Rgba is four bytes in the order of GL_RGBA with GL_UNSIGNED_BYTE, so OpenGL can write
    // straight into the vector. It delivers the bottom row first, hence the separate buffer and
    // the flip below.
    std::vector<Rgba> bottomUp(std::size_t(frame.width) * frame.height);
    glFinish();
    // Pack settings left by other code, such as a row length, would change where glReadPixels
    // writes and could take it past the buffer. They are set to plain values for this read and
    // restored afterwards.
    glPushClientAttrib(GL_CLIENT_PIXEL_STORE_BIT);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glPixelStorei(GL_PACK_ROW_LENGTH, 0);
    glPixelStorei(GL_PACK_SKIP_ROWS, 0);
    glPixelStorei(GL_PACK_SKIP_PIXELS, 0);
    glReadPixels(0, 0, frame.width, frame.height, GL_RGBA, GL_UNSIGNED_BYTE, bottomUp.data());
    glPopClientAttrib();
    frame.pixels.resize(bottomUp.size());
    // Row 0 of the frame comes from the last row read: with height 475, from row 474.
    for (int y = 0; y < frame.height; ++y)
        std::copy_n(bottomUp.begin() + std::size_t(frame.height - 1 - y) * frame.width, frame.width,
            frame.pixels.begin() + std::size_t(y) * frame.width);
    return frame;
}

bool writePng(const Frame& frame, const std::string& path, std::string* error)
{
    // Returns false so that each failure can be a single return statement; error may be null.
    auto fail = [&](const std::string& message) {
        if (error)
            *error = message;
        return false;
    };
    if (frame.width <= 0 || frame.height <= 0)
        return fail("empty frame");

    std::string raw;
    // Every PNG row starts with a filter byte followed by three bytes per pixel, so a row 350
    // pixels wide takes 1051 bytes. Alpha is not stored.
    raw.reserve(std::size_t(frame.height) * (1 + 3 * std::size_t(frame.width)));
    for (int y = 0; y < frame.height; ++y) {
        raw.push_back(0);  // filter: none
        for (int x = 0; x < frame.width; ++x) {
            const Rgba& p = frame.at(x, y);
            raw.push_back(char(p.r));
            raw.push_back(char(p.g));
            raw.push_back(char(p.b));
        }
    }
    // packedSize goes in as the buffer's capacity, the worst case for this input, and comes back
    // as the bytes really used, which is why packed is shortened afterwards.
    uLongf packedSize = compressBound(uLong(raw.size()));
    std::string packed(packedSize, '\0');
    if (compress2(reinterpret_cast<Bytef*>(&packed[0]), &packedSize, reinterpret_cast<const Bytef*>(raw.data()),
            uLong(raw.size()), 9)
        != Z_OK)
        return fail("zlib could not compress the image");
    packed.resize(packedSize);

    std::string header;
    put32(header, std::uint32_t(frame.width));
    put32(header, std::uint32_t(frame.height));
    // The explicit length is needed because the bytes include zeros, at which a plain C string
    // would end.
    header += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB, no interlace

    std::string png("\x89PNG\r\n\x1a\n", 8);
    chunk(png, "IHDR", header);
    chunk(png, "IDAT", packed);
    chunk(png, "IEND", "");

    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(png.data(), std::streamsize(png.size()));
    // Closing flushes what is still buffered, so a write error that shows up that late, as on a
    // full disk, is caught by the test below, together with a failed open.
    out.close();
    if (!out)
        return fail("cannot write " + path);
    return true;
}

std::vector<Box> textLineBoxes(const std::string& text, float x, float y)
{
    std::vector<Box> boxes;
    std::string prefix;  // the line feeds before the current line
    std::size_t start = 0;
    // Text ending in a line feed gets one more, empty line: "a\n" yields two boxes. The last start
    // then equals text.size(), which substr accepts.
    while (true) {
        const std::size_t end = text.find('\n', start);
        const std::string line = text.substr(start, end == std::string::npos ? end : end - start);
        // Laying out the line behind the same number of line feeds puts it where the
        // whole text puts it; a trailing space finds the line's top even when it is empty.
        const auto cells = ofBitmapStringCells(prefix + line + " ", x, y);
        Box box;
        // Without any cell, as for a position that is not finite, the box stays all zero and
        // therefore empty.
        if (!cells.empty()) {
            box.left = box.right = cells.front().left;
            box.top = cells.front().top;
            box.bottom = box.top + OF_BITMAP_CELL_HEIGHT;
            // The cell before the added space is the line's last real one. For "ab" at x 10 the
            // lefts are 10, 18 and 26, so right becomes 18 + 8 = 26. A line without cells of its
            // own keeps right equal to left.
            if (cells.size() > 1)  // the space added last does not count
                box.right = cells[cells.size() - 2].left + OF_BITMAP_CELL_WIDTH;
        }
        boxes.push_back(box);
        if (end == std::string::npos)
            break;
        prefix += '\n';
        start = end + 1;
    }
    return boxes;
}

Problems checkInkInBoxes(
    const Frame& frame, const std::vector<Box>& boxes, Rgba ink, Rgba background, bool everyBoxHasInk)
{
    Problems problems;
    std::size_t stray = 0, outside = 0;
    std::vector<std::size_t> inkPerBox(boxes.size(), 0);
    for (int y = 0; y < frame.height; ++y) {
        for (int x = 0; x < frame.width; ++x) {
            const Rgba& p = frame.at(x, y);
            if (p == background)
                continue;
            if (p != ink) {
                add(problems, stray,
                    "pixel " + at(x, y) + " is " + describe(p) + ", neither ink " + describe(ink) + " nor background "
                        + describe(background));
                continue;
            }
            bool inside = false;
            // The loop does not stop at the first hit, since boxes can overlap and the pixel then
            // counts for each of them.
            for (std::size_t i = 0; i < boxes.size(); ++i) {
                if (boxes[i].contains(x, y)) {
                    ++inkPerBox[i];
                    inside = true;
                }
            }
            if (!inside)
                add(problems, outside, "ink at " + at(x, y) + " lies outside every text line");
        }
    }
    finish(problems, stray, "pixels of other colours");
    finish(problems, outside, "ink pixels outside the text lines");
    // A box beyond the frame's edge or a line of spaces is not empty yet can show no ink, so
    // callers with such text have to pass false.
    if (everyBoxHasInk) {
        for (std::size_t i = 0; i < boxes.size(); ++i) {
            const Box& b = boxes[i];
            if (!b.empty() && inkPerBox[i] == 0)
                problems.push_back("line " + std::to_string(i) + " box " + at(b.left, b.top) + "-"
                    + at(b.right, b.bottom) + " has no ink");
        }
    }
    return problems;
}

Problems compareWithMask(
    const Frame& frame, const std::vector<std::uint8_t>& mask, Rgba ink, Rgba background, int tolerance)
{
    Problems problems;
    // This has to come first, because the loop indexes the mask with the frame's coordinates.
    if (mask.size() != frame.pixels.size()) {
        problems.push_back(
            "mask has " + std::to_string(mask.size()) + " pixels, frame " + std::to_string(frame.pixels.size()));
        return problems;
    }
    std::size_t wrong = 0;
    for (int y = 0; y < frame.height; ++y) {
        for (int x = 0; x < frame.width; ++x) {
            const bool set = mask[std::size_t(y) * frame.width + x] != 0;
            const Rgba& want = set ? ink : background;
            const Rgba& p = frame.at(x, y);
            if (!near(p, want, tolerance))
                add(problems, wrong,
                    "pixel " + at(x, y) + " is " + describe(p) + ", expected " + (set ? "ink " : "background ")
                        + describe(want));
        }
    }
    finish(problems, wrong, "wrong pixels");
    return problems;
}

std::string join(const Problems& problems)
{
    std::string text;
    for (const std::string& line : problems)
        text += line + "\n";
    return text;
}

}  // namespace testsupport
