#pragma once
// Bitmap font glyphs, generated at build time from a console font.

#include <cstdint>

// Rows top to bottom for each Latin-1 code; bit 7 is the leftmost pixel.
extern const std::uint8_t ofBitmapFontGlyphs[256][14];
// File name of the console font the glyphs came from.
extern const char ofBitmapFontSource[];
