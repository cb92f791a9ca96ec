/*
 * Checks the bitmap font at three levels: where text layout puts each cell, what the glyph bitmaps
 * look like, and what the rasterised mask contains. pixelSet reads one bit of a glyph, and inkOf
 * builds a bounding box from such bits. The mask tests take pixelSet as their reference, so they
 * prove placement and clipping, while the glyph tests tie the bits themselves to recognisable
 * shapes. The parameterised suites feed tables of cases through one test body each. No test here
 * opens a window or needs an OpenGL context.
 */
#include "ofGraphics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ostream>
#include <set>
#include <string>
#include <vector>

// Found by googletest through argument-dependent lookup, so it has to stay in the cell type's own
// namespace, outside the unnamed one below; otherwise a failing comparison would no longer print
// cells in this form.
void PrintTo(const ofBitmapCell& cell, std::ostream* os)
{
    *os << "{'" << cell.c << "'," << cell.left << "," << cell.top << "}";
}

namespace {

// Each glyph row is one byte with its leftmost pixel in the top bit: col 0 tests 0x80, col 7 tests
// 0x01. The row is used as an index without a check, so callers must keep it inside the glyph.
bool pixelSet(unsigned char c, int col, int row)
{
    return (ofBitmapGlyph(c)[row] & (0x80 >> col)) != 0;
}

// Bounding box of a glyph's set pixels; empty glyphs give rows/cols of -1.
struct Ink {
    int top = -1, bottom = -1, left = -1, right = -1, count = 0;
};

Ink inkOf(unsigned char c)
{
    Ink ink;
    for (int row = 0; row < OF_BITMAP_CELL_HEIGHT; ++row) {
        for (int col = 0; col < OF_BITMAP_CELL_WIDTH; ++col) {
            if (!pixelSet(c, col, row))
                continue;
            // The first set pixel replaces all four -1 markers. Without this, std::min would keep
            // top and left at -1 for every glyph.
            if (ink.count++ == 0) {
                ink.top = ink.bottom = row;
                ink.left = ink.right = col;
            }
            ink.top = std::min(ink.top, row);
            ink.bottom = std::max(ink.bottom, row);
            ink.left = std::min(ink.left, col);
            ink.right = std::max(ink.right, col);
        }
    }
    return ink;
}

// ---- layout ----

struct LayoutCase {
    // Also becomes the googletest parameter name, so it must be unique within the table and use
    // letters, digits and underscores alone.
    const char* name;
    std::string text;
    float x, y;
    std::vector<ofBitmapCell> cells;
};

std::ostream& operator<<(std::ostream& os, const LayoutCase& c)
{
    return os << c.name;
}

class BitmapStringLayout : public ::testing::TestWithParam<LayoutCase> { };

TEST_P(BitmapStringLayout, PlacesCells)
{
    const LayoutCase& c = GetParam();
    EXPECT_EQ(ofBitmapStringCells(c.text, c.x, c.y), c.cells);
}

// Cells are 8 px wide and tops start at y - 11, so x 10, y 25 gives lefts 10, 18, 26 and tops 14,
// 27 (from 27.6), 41 (from 41.2). Control characters neither take a cell nor advance x, whereas a
// line feed moves down even on an empty line: three of them add 40.8, hence top 40. The literal
// with \x7f is split because a hex escape swallows every hex digit after it, so "\x7fd" would be a
// single escape.
INSTANTIATE_TEST_SUITE_P(Cases, BitmapStringLayout,
    ::testing::Values(
        LayoutCase{"single_line", "ab c", 10, 25, {{'a', 10, 14}, {'b', 18, 14}, {' ', 26, 14}, {'c', 34, 14}}},
        LayoutCase{"fractions_truncate", "ab", 10.9f, 25.7f, {{'a', 10, 14}, {'b', 18, 14}}},
        LayoutCase{"lines_restart_at_x", "ab\ncd\ne", 10, 25,
            {{'a', 10, 14}, {'b', 18, 14}, {'c', 10, 27}, {'d', 18, 27}, {'e', 10, 41}}},
        LayoutCase{"empty_lines_still_advance", "a\n\n\nb", 0, 11, {{'a', 0, 0}, {'b', 0, 40}}},
        // 25.4 - 11 + 13.6 is 28 exactly, though not in binary floating point.
        LayoutCase{"decimal_sum_lands_on_whole_pixel", "a\nb", 3, 25.4f, {{'a', 3, 14}, {'b', 3, 28}}},
        LayoutCase{"above_the_window", "a\nb\nc", 0, 5, {{'a', 0, -6}, {'b', 0, 7}, {'c', 0, 21}}},
        LayoutCase{"left_of_the_window", "ab", -12, 11, {{'a', -12, 0}, {'b', -4, 0}}},
        LayoutCase{"controls_take_no_cell",
            "a\tb\rc\x7f"
            "d\x01"
            "e",
            0, 11, {{'a', 0, 0}, {'b', 8, 0}, {'c', 16, 0}, {'d', 24, 0}, {'e', 32, 0}}},
        LayoutCase{"latin1_takes_a_cell", "\xe9t\xe9", 0, 11, {{0xe9, 0, 0}, {'t', 8, 0}, {0xe9, 16, 0}}},
        LayoutCase{"empty_text", "", 10, 25, {}}, LayoutCase{"only_line_feeds_and_controls", "\n\t\n\r", 10, 25, {}},
        LayoutCase{"trailing_line_feed", "a\n", 10, 25, {{'a', 10, 14}}}, LayoutCase{"not_finite", "a", NAN, 25, {}}),
    [](const ::testing::TestParamInfo<LayoutCase>& info) { return std::string(info.param.name); });

// Line n's top is trunc(y - 11 + 13.6 n); for whole y that is y - 11 + floor(136 n / 10).
TEST(BitmapStringLines, FollowTheFractionalLineHeightOverManyLines)
{
    std::string text;
    const int lines = 200;
    for (int n = 0; n < lines; ++n)
        text += "x\n";
    // Whole values of y, none below 11, keep every top at zero or more, so truncation and the
    // integer division below agree. Each fifth line falls on a whole pixel (5 * 13.6 = 68), where
    // a sum a hair too small would come out one pixel high.
    for (float y : {25.0f, 11.0f, 300.0f}) {
        SCOPED_TRACE(y);
        const auto cells = ofBitmapStringCells(text, 10, y);
        ASSERT_EQ(cells.size(), std::size_t(lines));
        for (int n = 0; n < lines; ++n)
            ASSERT_EQ(cells[n].top, int(y) - 11 + 136 * n / 10) << "line " << n;
    }
    const std::vector<int> expected = {14, 27, 41, 54, 68, 82, 95, 109, 122, 136, 150};
    const auto cells = ofBitmapStringCells(text, 10, 25);
    for (std::size_t n = 0; n < expected.size(); ++n)
        EXPECT_EQ(cells[n].top, expected[n]) << "line " << n;
}

// ---- glyphs ----

TEST(BitmapFontGlyphs, PrintableAsciiHasDistinctShapesAndSpaceIsBlank)
{
    EXPECT_EQ(inkOf(' ').count, 0);
    // Equal glyphs collapse into one entry, so the set reaches 94 entries (codes 33 to 126) when
    // no two bitmaps match.
    std::set<std::vector<std::uint8_t>> shapes;
    for (int c = 33; c < 127; ++c) {
        const std::uint8_t* rows = ofBitmapGlyph(static_cast<unsigned char>(c));
        EXPECT_GT(inkOf(static_cast<unsigned char>(c)).count, 0) << "'" << char(c) << "' is blank";
        shapes.insert(std::vector<std::uint8_t>(rows, rows + OF_BITMAP_CELL_HEIGHT));
    }
    EXPECT_EQ(shapes.size(), 94u) << "some printable characters share a glyph";
}

TEST(BitmapFontGlyphs, ControlCodesAreBlank)
{
    for (int c = 0; c < 32; ++c)
        EXPECT_EQ(inkOf(static_cast<unsigned char>(c)).count, 0) << c;
    // Delete is a control code too, but lies outside the range of the loop.
    EXPECT_EQ(inkOf(0x7f).count, 0);
}

// Shapes that tell the font was mapped by code point and sits on the baseline: the cell
// top is 11 px above y, so row 10 is the last one above the baseline.
struct ShapeCase {
    const char* name;
    char c;
    int top, bottom, left, right;  // bounds of the ink; -1 leaves one unchecked
};

std::ostream& operator<<(std::ostream& os, const ShapeCase& s)
{
    return os << "'" << s.c << "'";
}

class BitmapGlyphShape : public ::testing::TestWithParam<ShapeCase> { };

// A blank glyph cannot slip through: inkOf reports -1 for its bounds, while each case in the table
// checks at least one bound against a value of zero or more.
TEST_P(BitmapGlyphShape, InkBounds)
{
    const ShapeCase& s = GetParam();
    const Ink ink = inkOf(static_cast<unsigned char>(s.c));
    if (s.top >= 0) {
        EXPECT_EQ(ink.top, s.top);
    }
    if (s.bottom >= 0) {
        EXPECT_EQ(ink.bottom, s.bottom);
    }
    if (s.left >= 0) {
        EXPECT_EQ(ink.left, s.left);
    }
    if (s.right >= 0) {
        EXPECT_EQ(ink.right, s.right);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, BitmapGlyphShape,
    ::testing::Values(ShapeCase{"A", 'A', 2, 10, -1, -1},  // capitals stand on the baseline
        ShapeCase{"H", 'H', 2, 10, -1, -1}, ShapeCase{"digit_0", '0', 2, 10, -1, -1},
        ShapeCase{"x", 'x', 5, 10, -1, -1},                                       // x-height
        ShapeCase{"g", 'g', -1, 12, -1, -1},                                      // descenders go below it
        ShapeCase{"p", 'p', -1, 12, -1, -1}, ShapeCase{"bar", '|', 2, 10, 3, 4},  // a two-pixel vertical bar
        ShapeCase{"underscore", '_', 12, 12, -1, -1},                             // below the baseline
        ShapeCase{"minus", '-', 6, 6, -1, -1}, ShapeCase{"full_stop", '.', 9, 10, 3, 4}),
    [](const ::testing::TestParamInfo<ShapeCase>& info) { return std::string(info.param.name); });

// ---- rasterising ----

// Every glyph, drawn alone with room around it, sets exactly its own bits inside its cell.
TEST(BitmapStringMask, EachGlyphStaysInsideItsCell)
{
    // The area is three cells by three with the glyph in the middle one, so bits straying in any
    // direction land on pixels that are expected to be clear.
    const int w = 3 * OF_BITMAP_CELL_WIDTH, h = 3 * OF_BITMAP_CELL_HEIGHT;
    const int left = OF_BITMAP_CELL_WIDTH, top = OF_BITMAP_CELL_HEIGHT;
    for (int code = 32; code < 256; ++code) {
        const unsigned char c = static_cast<unsigned char>(code);
        if (code == 0x7f || (code >= 0x80 && code < 0xa0))
            continue;
        // Layout subtracts the ascent from y, so adding it here puts the cell's top row exactly at
        // top.
        const auto mask = ofBitmapStringMask(std::string(1, char(c)), left, top + OF_BITMAP_ASCENT, w, h);
        ASSERT_EQ(mask.size(), std::size_t(w * h));
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                const int col = x - left, row = y - top;
                const bool inCell = col >= 0 && col < OF_BITMAP_CELL_WIDTH && row >= 0 && row < OF_BITMAP_CELL_HEIGHT;
                // The order matters: inCell must be tested first, because row is negative above
                // the cell and pixelSet would index outside the glyph.
                const bool want = inCell && pixelSet(c, col, row);
                ASSERT_EQ(mask[std::size_t(y) * w + x] != 0, want)
                    << "code " << code << " at (" << x << "," << y << ")";
            }
        }
    }
}

// Text hanging over every edge is cut off at the area's borders, nothing wraps round.
TEST(BitmapStringMask, ClipsAtTheEdges)
{
    const int w = 12, h = 10;
    // "AB" 4 px left of the area and 6 px above it: A's right half, B's left 8 columns.
    const auto mask = ofBitmapStringMask("AB", -4, OF_BITMAP_ASCENT - 6, w, h);
    ASSERT_EQ(mask.size(), std::size_t(w * h));
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // Six rows of the cell are cut off above, so mask row 0 shows cell row 6. Likewise
            // mask column 0 shows column 4 of 'A', and column 4 is where 'B' begins.
            const int row = y + 6;
            const bool want = x < 4 ? pixelSet('A', x + 4, row) : pixelSet('B', x - 4, row);
            EXPECT_EQ(mask[std::size_t(y) * w + x] != 0, want) << "(" << x << "," << y << ")";
        }
    }
    // Wholly outside on every side.
    for (auto [x, y] : {std::pair{-8.0f, 20.0f}, {float(w), 20.0f}, {0.0f, -3.0f}, {0.0f, h + 11.0f}}) {
        // The four positions end at the left border (x -8 to -1), start at the right border, put
        // the row above the baseline at -4, and put the cell's top at h, one past the last row.
        const auto outside = ofBitmapStringMask("W", x, y, w, h);
        EXPECT_EQ(std::count(outside.begin(), outside.end(), 1), 0) << x << "," << y;
    }
}

TEST(BitmapStringMask, EmptyAreaGivesEmptyMask)
{
    EXPECT_TRUE(ofBitmapStringMask("A", 0, 11, 0, 10).empty());
    // A negative height has to count as empty; converted to an unsigned size, 10 * -1 would become
    // a huge allocation.
    EXPECT_TRUE(ofBitmapStringMask("A", 0, 11, 10, -1).empty());
}

}  // namespace
