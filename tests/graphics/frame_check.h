#pragma once
// Helpers for rendering tests: read the framebuffer back, save it as PNG, and compare
// it with where the bitmap font layout says text goes.

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

struct Rgba {
    std::uint8_t r = 0, g = 0, b = 0, a = 255;
    bool operator==(const Rgba& o) const { return r == o.r && g == o.g && b == o.b && a == o.a; }
    bool operator!=(const Rgba& o) const { return !(*this == o); }
};

std::string describe(const Rgba& c);

// A frame, rows top first (window coordinates, y downward).
struct Frame {
    int width = 0;
    int height = 0;
    std::vector<Rgba> pixels;
    const Rgba& at(int x, int y) const { return pixels[std::size_t(y) * width + x]; }
};

// Reads width x height pixels from the current context's read buffer (after the frame is
// drawn, before swapping). Needs a current OpenGL context.
Frame readFramebuffer(int width, int height);

// Writes the frame as an 8-bit RGB PNG. Returns false and sets *error on failure.
bool writePng(const Frame& frame, const std::string& path, std::string* error = nullptr);

// Half-open pixel rectangle [left, right) x [top, bottom).
struct Box {
    int left = 0, top = 0, right = 0, bottom = 0;
    bool empty() const { return right <= left || bottom <= top; }
    bool contains(int x, int y) const { return x >= left && x < right && y >= top && y < bottom; }
};

// One box per line of text, covering that line's cells (an empty box for a line without
// cells), as ofDrawBitmapString(text, x, y) lays them out.
std::vector<Box> textLineBoxes(const std::string& text, float x, float y);

// Problems found, as readable lines; empty when the check passes. Each check reports at
// most a handful of pixels.
using Problems = std::vector<std::string>;

// Every pixel is `ink` or `background`, ink lies only inside the boxes and, with
// everyBoxHasInk, every non-empty box holds some ink.
Problems checkInkInBoxes(
    const Frame& frame, const std::vector<Box>& boxes, Rgba ink, Rgba background, bool everyBoxHasInk = true);

// The frame is `ink` exactly where the mask (frame-sized, 1 = ink) is set and
// `background` elsewhere. Colour components may differ by up to `tolerance`.
Problems compareWithMask(
    const Frame& frame, const std::vector<std::uint8_t>& mask, Rgba ink, Rgba background, int tolerance = 0);

// Joins problems into one message for a test failure.
std::string join(const Problems& problems);

}  // namespace testsupport
