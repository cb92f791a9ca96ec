#pragma once
// Immediate-mode drawing on the current window's OpenGL 2.1 context.
// Every call does nothing while no context is enabled (headless runs).

#include <cstdint>
#include <string>
#include <vector>

// The runner enables drawing once a window with a current context exists.
void ofEnableGraphics(bool enabled);
bool ofGraphicsEnabled();

// Pixel projection for a w x h client area: origin top left, y downward. Called by the runner before draw.
void ofSetupScreen(int width, int height);

// Clears the whole window to the colour (components 0..255).
void ofBackground(int r, int g, int b, int a = 255);
// Colour of what is drawn next (components 0..255).
void ofSetColor(int r, int g, int b, int a = 255);
// Draws text in the fixed-pitch bitmap font: first line's baseline at y, each line feed 13.6 px lower.
// Only the glyphs' set pixels are drawn. z is accepted but the text is always drawn flat on screen.
void ofDrawBitmapString(const std::string& text, float x, float y, float z = 0);

// Bitmap font metrics, in pixels.
constexpr int OF_BITMAP_CELL_WIDTH = 8;
constexpr int OF_BITMAP_CELL_HEIGHT = 14;
constexpr int OF_BITMAP_ASCENT = 11;  // cell top lies this far above the baseline
constexpr double OF_BITMAP_LINE_HEIGHT = 13.6;

// One character cell of laid-out text; left/top is the cell's top-left pixel.
struct ofBitmapCell {
    unsigned char c;
    int left;
    int top;
    bool operator==(const ofBitmapCell& o) const { return c == o.c && left == o.left && top == o.top; }
};

// Where ofDrawBitmapString puts each character. Cells are 8 px apart from trunc(x);
// line n's cells start at trunc(y - 11 + n * 13.6). '\n' starts the next line; every
// other byte below 32 and 127 takes no cell. Bytes 128..255 are Latin-1 characters.
// Non-finite coordinates give no cells.
std::vector<ofBitmapCell> ofBitmapStringCells(const std::string& text, float x, float y);

// The 14 glyph rows of a character, top first; bit 7 is the leftmost pixel.
const std::uint8_t* ofBitmapGlyph(unsigned char c);

// Name of the console font the glyphs were converted from.
const char* ofBitmapFontName();

// What ofDrawBitmapString sets in a width x height area: one byte per pixel, rows top
// first, 1 where a glyph pixel is drawn, else 0. Pixels outside the area are dropped.
std::vector<std::uint8_t> ofBitmapStringMask(const std::string& text, float x, float y, int width, int height);
