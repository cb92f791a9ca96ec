// Draws through the framework on a real window (run under Xvfb) and checks the frame
// read back against the bitmap font layout. Frames are saved as PNG beside the test.

#include "frame_check.h"
#include "ofGraphics.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <GL/gl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>

using testsupport::Rgba;

namespace {

// The size asked for; the tests use the framebuffer size measured in SetUp, which may differ.
constexpr int windowWidth = 350;
constexpr int windowHeight = 475;

const Rgba black{0, 0, 0, 255};
const Rgba white{255, 255, 255, 255};

std::string glfwFailure;

// Shares one window and context among the tests of a suite. Suite setup leaves window null when
// anything fails, and SetUp then decides for each test between skipping and failing. A test draws,
// calls capture, and compares the frame; the buffers are swapped afterwards in TearDown, because
// the back buffer's contents are undefined after a swap.
class RenderTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Installed before glfwInit, which GLFW allows, so that the reason for a failed start is
        // kept for the message in SetUp.
        glfwSetErrorCallback([](int, const char* what) { glfwFailure = what ? what : "?"; });
        if (!glfwInit())
            return;
        glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 2);
        glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 1);
        glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);
        window = glfwCreateWindow(windowWidth, windowHeight, "render test", nullptr, nullptr);
        if (!window) {
            // TearDownTestSuite returns early when there is no window, so GLFW has to be shut down
            // here.
            glfwTerminate();
            return;
        }
        // OpenGL calls and the swap interval act on the current context, so this comes before both
        // lines that follow. Interval 0 keeps swaps from waiting for the display.
        glfwMakeContextCurrent(window);
        glfwSwapInterval(0);
        ofEnableGraphics(true);
    }

    static void TearDownTestSuite()
    {
        if (!window)
            return;
        // Graphics are switched off while the context still exists; the window goes next and GLFW
        // last.
        ofEnableGraphics(false);
        glfwDestroyWindow(window);
        // RenderColour inherits this static and runs as a suite of its own, with its own setup and
        // teardown. A stale pointer would hide a failed second start.
        window = nullptr;
        glfwTerminate();
    }

    void SetUp() override
    {
        // A missing display is a property of the machine and skips the test; a display on which no
        // window could be opened is a failure.
        if (!window) {
            const char* display = std::getenv("DISPLAY");
            if (!display || !*display)
                GTEST_SKIP() << "no DISPLAY: run under xvfb-run";
            FAIL() << "no OpenGL 2.1 window on " << display << ": " << glfwFailure;
        }
        ASSERT_TRUE(ofGraphicsEnabled());
        glfwGetFramebufferSize(window, &width, &height);
        ASSERT_GT(width, 0);
        ASSERT_GT(height, 0);
        ofSetupScreen(width, height);
    }

    void TearDown() override
    {
        // googletest runs TearDown even after SetUp has skipped or failed, so window may be null
        // here.
        if (window) {
            glfwSwapBuffers(window);
            glfwPollEvents();
        }
    }

    // Reads the frame drawn so far and saves it as <name>.png in the build folder.
    testsupport::Frame capture(const std::string& name)
    {
        testsupport::Frame frame = testsupport::readFramebuffer(width, height);
        const std::string path = std::string(FRAME_OUTPUT_DIR) + "/" + name + ".png";
        std::string error;
        // A non-fatal check: if the picture cannot be saved, the frame is still returned and
        // compared.
        EXPECT_TRUE(testsupport::writePng(frame, path, &error)) << error;
        // OpenGL holds an error until it is queried, so this also reports errors raised by the
        // drawing before the capture.
        EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
        return frame;
    }

    // Uses the same size as capture, as compareWithMask requires mask and frame to have equally
    // many pixels.
    std::vector<std::uint8_t> mask(const std::string& text, float x, float y) const
    {
        return ofBitmapStringMask(text, x, y, width, height);
    }

    static GLFWwindow* window;
    int width = 0;
    int height = 0;
};

GLFWwindow* RenderTest::window = nullptr;

TEST_F(RenderTest, StatusTextLandsWhereTheLayoutSays)
{
    const std::string text = "control on -1\nnot recordin\n25100: 0";
    ofBackground(0, 0, 0);
    ofSetColor(255, 255, 255);
    ofDrawBitmapString(text, 10, 25);
    const auto frame = capture("status_text");

    EXPECT_EQ(frame.at(0, 0), black);
    EXPECT_EQ(frame.at(width - 1, height - 1), black);
    const auto boxes = testsupport::textLineBoxes(text, 10, 25);
    ASSERT_EQ(boxes.size(), 3u);
    EXPECT_EQ(boxes[0].top, 14);
    EXPECT_EQ(boxes[1].top, 27);
    EXPECT_EQ(boxes[2].top, 41);
    // "control on -1" has 13 characters of 8 px, so its box ends at 10 + 104 = 114.
    EXPECT_EQ(boxes[0].right, 10 + 13 * 8);
    const auto inBands = testsupport::checkInkInBoxes(frame, boxes, white, black);
    EXPECT_TRUE(inBands.empty()) << testsupport::join(inBands);
    const auto exact = testsupport::compareWithMask(frame, mask(text, 10, 25), white, black);
    EXPECT_TRUE(exact.empty()) << testsupport::join(exact);
}

// Text over the top, left and right edges and lines running off the bottom: clipped
// pixel for pixel as the layout says, with the 13.6 px line pitch over 40 lines.
TEST_F(RenderTest, TextCutAtTheWindowEdges)
{
    std::string text;
    for (int n = 0; n < 40; ++n)
        text += "line " + std::to_string(n) + ": |_gjpqy@#WM" + std::string(40, 'x') + "\n";
    ofBackground(0, 0, 0);
    ofSetColor(255, 255, 255);
    ofDrawBitmapString(text, -3, 4);
    const auto frame = capture("edges");

    const auto exact = testsupport::compareWithMask(frame, mask(text, -3, 4), white, black);
    EXPECT_TRUE(exact.empty()) << testsupport::join(exact);
    const auto inBands
        = testsupport::checkInkInBoxes(frame, testsupport::textLineBoxes(text, -3, 4), white, black, false);
    EXPECT_TRUE(inBands.empty()) << testsupport::join(inBands);
}

// Plain ints, so that a case can pass components outside 0 to 255.
struct ColourArgs {
    int r, g, b, a;
};

struct ColourCase {
    const char* name;
    Rgba background;
    ColourArgs colour;  // as passed to ofSetColor
    Rgba ink;           // what a glyph pixel becomes
};

std::ostream& operator<<(std::ostream& os, const ColourCase& c)
{
    return os << c.name;
}

class RenderColour : public RenderTest, public ::testing::WithParamInterface<ColourCase> { };

TEST_P(RenderColour, GlyphPixelsTakeTheColourAndTheRestKeepsTheBackground)
{
    const ColourCase& c = GetParam();
    const std::string text = "Ag|#\n0123";
    ofBackground(c.background.r, c.background.g, c.background.b, c.background.a);
    ofSetColor(c.colour.r, c.colour.g, c.colour.b, c.colour.a);
    ofDrawBitmapString(text, 20, 40);
    const auto frame = capture(std::string("colour_") + c.name);

    // A tolerance of 1 leaves room for rounding when the half-transparent colour is blended.
    const auto problems = testsupport::compareWithMask(frame, mask(text, 20, 40), c.ink, c.background, 1);
    EXPECT_TRUE(problems.empty()) << testsupport::join(problems);
}

// White at alpha 128 over black gives 255 * 128 / 255 = 128. In the last case 300 and 999 are
// clamped to 255 and -5 to 0.
INSTANTIATE_TEST_SUITE_P(Cases, RenderColour,
    ::testing::Values(ColourCase{"red_on_blue", {0, 0, 96, 255}, {255, 0, 0, 255}, {255, 0, 0, 255}},
        ColourCase{"black_on_grey", {200, 200, 200, 255}, {0, 0, 0, 255}, {0, 0, 0, 255}},
        ColourCase{"half_alpha_blends", {0, 0, 0, 255}, {255, 255, 255, 128}, {128, 128, 128, 255}},
        ColourCase{"out_of_range_clamped", {0, 0, 0, 255}, {300, -5, 255, 999}, {255, 0, 255, 255}}),
    [](const ::testing::TestParamInfo<ColourCase>& info) { return std::string(info.param.name); });

// Disabled graphics leave the frame alone; enabling again (as for a new context) draws
// text again with a fresh glyph atlas.
TEST_F(RenderTest, DisabledDrawingLeavesTheFrameAlone)
{
    ofBackground(0, 0, 0);
    ofSetColor(255, 255, 255);
    ofDrawBitmapString("before", 10, 25);

    ofEnableGraphics(false);
    // None of these three calls may have an effect: the 10 x 10 screen must not disturb later
    // drawing, and neither the red background nor the "####" may appear in the capture.
    ofSetupScreen(10, 10);
    ofBackground(255, 0, 0);
    ofDrawBitmapString("####", 10, 60);
    ofEnableGraphics(true);

    const auto untouched = capture("disabled");
    const auto same = testsupport::compareWithMask(untouched, mask("before", 10, 25), white, black);
    EXPECT_TRUE(same.empty()) << testsupport::join(same);

    // Neither the colour nor the screen size is set again, so this also checks that white text and
    // the earlier screen setup outlast the disabled phase.
    ofBackground(0, 0, 0);
    ofDrawBitmapString("after", 10, 25);
    const auto again = capture("reenabled");
    const auto redrawn = testsupport::compareWithMask(again, mask("after", 10, 25), white, black);
    EXPECT_TRUE(redrawn.empty()) << testsupport::join(redrawn);
}

}  // namespace
