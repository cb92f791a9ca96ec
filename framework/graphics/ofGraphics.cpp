/*
 * Draws fixed-pitch bitmap text through fixed-function OpenGL and works out the same text on the
 * CPU as a pixel mask. Both paths take their positions from ofBitmapStringCells and their bits
 * from ofBitmapGlyph, so the mask needs no context yet follows the drawn layout. The enabled flag,
 * atlas texture name and colour sit in one file-wide state. Drawing must be enabled and the
 * projection set up before text lands on the intended pixels; the first text with at least one
 * cell then builds the atlas, which is reused until drawing is switched off or on.
 */
#include "ofGraphics.h"

#include "ofBitmapFontData.h"

#include <GL/gl.h>

#include <algorithm>
#include <cmath>

namespace {

// Glyph atlas: 16 x 16 cells of 8 x 14 texels, one glyph per Latin-1 code.
constexpr int atlasColumns = 16;
constexpr int atlasWidth = atlasColumns * OF_BITMAP_CELL_WIDTH;  // 128
constexpr int atlasHeight = 256;                                 // 16 rows of 14, padded

struct GraphicsState {
    bool enabled = false;
    GLuint atlas = 0;
    GLubyte color[4] = {255, 255, 255, 255};
};

GraphicsState state;

GLubyte toByte(int component)
{
    return static_cast<GLubyte>(std::clamp(component, 0, 255));
}

// Truncates to a whole pixel. Values within a thousandth of a whole pixel count as that
// pixel, so that decimal positions such as 25.4 + 13.6 land where written.
int toPixel(double v)
{
    const double nearest = std::round(v);
    if (std::fabs(v - nearest) < 1e-3)
        v = nearest;
    // v must be finite, which ofBitmapStringCells checks first. The clamp keeps the cast within
    // int and leaves about 2^30 pixels of room for the column offsets added later.
    constexpr double limit = 1 << 30;
    return static_cast<int>(std::trunc(std::clamp(v, -limit, limit)));
}

int lineTop(float y, int line)
{
    // Computed from the line number, not from the previous top, so rounding never adds up. For y =
    // 20 the tops are 9, 22, 36, 49, 63 and 77: steps of 13 or 14 that average 13.6.
    return toPixel(double(y) - OF_BITMAP_ASCENT + line * OF_BITMAP_LINE_HEIGHT);
}

bool isBlank(unsigned char c)
{
    const std::uint8_t* rows = ofBitmapGlyph(c);
    return std::all_of(rows, rows + OF_BITMAP_CELL_HEIGHT, [](std::uint8_t r) { return r == 0; });
}

void createAtlas()
{
    std::vector<GLubyte> texels(std::size_t(atlasWidth) * atlasHeight, 0);
    for (int code = 0; code < 256; ++code) {
        // Code 65 falls in column 1, row 4, so its cell starts at texel (8, 56).
        // ofDrawBitmapString repeats this arithmetic for its texture coordinates; the two must
        // change together.
        const int x0 = (code % atlasColumns) * OF_BITMAP_CELL_WIDTH;
        const int y0 = (code / atlasColumns) * OF_BITMAP_CELL_HEIGHT;
        const std::uint8_t* rows = ofBitmapGlyph(static_cast<unsigned char>(code));
        for (int row = 0; row < OF_BITMAP_CELL_HEIGHT; ++row)
            for (int col = 0; col < OF_BITMAP_CELL_WIDTH; ++col)
                if (rows[row] & (0x80 >> col))
                    texels[std::size_t(y0 + row) * atlasWidth + x0 + col] = 255;
    }

    // Saves the caller's texture binding and unpack settings, since building the atlas changes
    // both.
    glPushAttrib(GL_TEXTURE_BIT);
    glPushClientAttrib(GL_CLIENT_PIXEL_STORE_BIT);
    glGenTextures(1, &state.atlas);
    glBindTexture(GL_TEXTURE_2D, state.atlas);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    // Row length 0 means rows are as wide as the image. A value left by the caller, or a skip,
    // would make the upload read from the wrong place in texels.
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glPixelStorei(GL_UNPACK_SKIP_ROWS, 0);
    glPixelStorei(GL_UNPACK_SKIP_PIXELS, 0);
    // The default minifying filter expects mipmaps; with only level 0 supplied, the texture would
    // be incomplete and not be applied.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_ALPHA, atlasWidth, atlasHeight, 0, GL_ALPHA, GL_UNSIGNED_BYTE, texels.data());
    glPopClientAttrib();
    glPopAttrib();
}

}  // namespace

void ofEnableGraphics(bool enabled)
{
    // The runner turns drawing off while its context is still current: free the atlas then.
    // Turning it on means a fresh context, in which an old atlas name means nothing.
    if (!enabled && state.enabled && state.atlas != 0)
        glDeleteTextures(1, &state.atlas);
    // A repeated call with the same value keeps the atlas.
    if (enabled != state.enabled)
        state.atlas = 0;
    state.enabled = enabled;
}

bool ofGraphicsEnabled()
{
    return state.enabled;
}

void ofSetupScreen(int width, int height)
{
    if (!state.enabled)
        return;
    width = std::max(width, 0);
    height = std::max(height, 0);
    glViewport(0, 0, width, height);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    // glOrtho rejects an empty range, so a zero-sized area keeps the identity projection. Passing
    // height as bottom and 0 as top makes y grow downward.
    if (width > 0 && height > 0)
        glOrtho(0, width, height, 0, -1, 1);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
}

void ofBackground(int r, int g, int b, int a)
{
    if (!state.enabled)
        return;
    glClearColor(toByte(r) / 255.0f, toByte(g) / 255.0f, toByte(b) / 255.0f, toByte(a) / 255.0f);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
}

void ofSetColor(int r, int g, int b, int a)
{
    // Stored without touching OpenGL, so a colour set before drawing is enabled still applies to
    // later text.
    state.color[0] = toByte(r);
    state.color[1] = toByte(g);
    state.color[2] = toByte(b);
    state.color[3] = toByte(a);
}

void ofDrawBitmapString(const std::string& text, float x, float y, float /*z*/)
{
    if (!state.enabled)
        return;
    const std::vector<ofBitmapCell> cells = ofBitmapStringCells(text, x, y);
    if (cells.empty())
        return;
    if (state.atlas == 0)
        createAtlas();

    // These groups cover everything changed below: the enables, blend and alpha functions, colour
    // mask, texture binding and environment, and current colour.
    glPushAttrib(GL_ENABLE_BIT | GL_COLOR_BUFFER_BIT | GL_TEXTURE_BIT | GL_CURRENT_BIT);
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_LIGHTING);
    glEnable(GL_TEXTURE_2D);
    glBindTexture(GL_TEXTURE_2D, state.atlas);
    // The atlas holds alpha only, so modulating keeps the colour's red, green and blue and
    // multiplies its alpha by the texel's.
    glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_MODULATE);
    // Unset glyph texels have alpha 0: drop them, blend the rest with the colour's alpha.
    glEnable(GL_ALPHA_TEST);
    glAlphaFunc(GL_GREATER, 0.0f);
    glEnable(GL_BLEND);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_FALSE);  // the window stays as opaque as cleared
    glColor4ubv(state.color);

    // Quads on whole-pixel edges cover exactly the cell's pixel centres, each sampling
    // the centre of its own texel.
    glBegin(GL_QUADS);
    for (const ofBitmapCell& cell : cells) {
        // Skipping an empty glyph leaves no gap in the layout, because cell positions are already
        // fixed.
        if (isBlank(cell.c))
            continue;
        const float u0 = float((cell.c % atlasColumns) * OF_BITMAP_CELL_WIDTH) / atlasWidth;
        const float v0 = float((cell.c / atlasColumns) * OF_BITMAP_CELL_HEIGHT) / atlasHeight;
        const float u1 = u0 + float(OF_BITMAP_CELL_WIDTH) / atlasWidth;
        const float v1 = v0 + float(OF_BITMAP_CELL_HEIGHT) / atlasHeight;
        const float l = float(cell.left);
        const float t = float(cell.top);
        const float r = l + OF_BITMAP_CELL_WIDTH;
        const float b = t + OF_BITMAP_CELL_HEIGHT;
        glTexCoord2f(u0, v0);
        glVertex2f(l, t);
        glTexCoord2f(u1, v0);
        glVertex2f(r, t);
        glTexCoord2f(u1, v1);
        glVertex2f(r, b);
        glTexCoord2f(u0, v1);
        glVertex2f(l, b);
    }
    glEnd();
    glPopAttrib();
}

std::vector<ofBitmapCell> ofBitmapStringCells(const std::string& text, float x, float y)
{
    std::vector<ofBitmapCell> cells;
    if (!std::isfinite(x) || !std::isfinite(y))
        return cells;
    const int left = toPixel(x);
    int line = 0;
    int column = 0;
    int top = lineTop(y, 0);
    // Reading bytes as unsigned keeps Latin-1 codes from 128 up positive; as signed char they
    // would fail the 0x20 test and vanish.
    for (unsigned char c : text) {
        if (c == '\n') {
            ++line;
            column = 0;
            top = lineTop(y, line);
        } else if (c >= 0x20 && c != 0x7F) {
            // With x = 10.7 the third character of a line starts at 10 + 2 * 8 = 26.
            cells.push_back({c, left + column * OF_BITMAP_CELL_WIDTH, top});
            ++column;
        }
    }
    return cells;
}

const std::uint8_t* ofBitmapGlyph(unsigned char c)
{
    return ofBitmapFontGlyphs[c];
}

const char* ofBitmapFontName()
{
    return ofBitmapFontSource;
}

std::vector<std::uint8_t> ofBitmapStringMask(const std::string& text, float x, float y, int width, int height)
{
    if (width <= 0 || height <= 0)
        return {};
    std::vector<std::uint8_t> mask(std::size_t(width) * height, 0);
    for (const ofBitmapCell& cell : ofBitmapStringCells(text, x, y)) {
        const std::uint8_t* rows = ofBitmapGlyph(cell.c);
        for (int row = 0; row < OF_BITMAP_CELL_HEIGHT; ++row) {
            const long py = long(cell.top) + row;
            if (py < 0 || py >= height || rows[row] == 0)
                continue;
            for (int col = 0; col < OF_BITMAP_CELL_WIDTH; ++col) {
                // Clipping is per pixel, so a cell may be partly visible: with left = -3, columns
                // 0 to 2 are dropped and column 3 lands on pixel 0.
                const long px = long(cell.left) + col;
                if (px >= 0 && px < width && (rows[row] & (0x80 >> col)))
                    mask[std::size_t(py) * width + std::size_t(px)] = 1;
            }
        }
    }
    return mask;
}
