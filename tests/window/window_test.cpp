// The real application window on a private X display: its size, what it
// shows, and the three ways a person ends it (Escape, the close button, Ctrl+C).

#include "frame_check.h"
#include "ofGraphics.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>

using testsupport::AppProcess;
using testsupport::Packet;
using testsupport::TempDir;
using testsupport::waitFor;

namespace {

// Each test gets its own data directory, running app and X connection. SetUp returns once the
// window is viewable, so the tests can grab pixels or send keys straight away.
class WindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // GTEST_SKIP and the ASSERT macros return from SetUp, and the test body is then not run.
        // TearDown still is.
        if (!std::getenv("DISPLAY"))
            GTEST_SKIP() << "no X display";
        display = XOpenDisplay(nullptr);
        ASSERT_NE(display, nullptr);
        app.start();
        ASSERT_TRUE(waitFor([&] { return (window = findWindow("zentrel")) != 0; }, std::chrono::seconds(10)))
            << app.stderrText();
        // The window is created hidden and shown in the first frame, after setup has bound the ports.
        ASSERT_TRUE(waitFor([&] { return attributes().map_state == IsViewable; }, std::chrono::seconds(10)));
    }
    void TearDown() override
    {
        // Null after a skipped SetUp or a failed XOpenDisplay, and XCloseDisplay must not be given
        // null.
        if (display)
            XCloseDisplay(display);
    }

    // Looks only at the direct children of the root window, so a window that a window manager had
    // reparented into a frame would not be found. The title must match exactly, the first match
    // wins, and 0 means none yet, which SetUp uses to go on polling.
    Window findWindow(const char* title)
    {
        Window root = DefaultRootWindow(display), parent = 0, *children = nullptr;
        unsigned int count = 0;
        Window found = 0;
        if (XQueryTree(display, root, &root, &parent, &children, &count)) {
            for (unsigned int i = 0; i < count && !found; ++i) {
                char* name = nullptr;
                if (XFetchName(display, children[i], &name) && name) {
                    if (std::string(name) == title)
                        found = children[i];
                    // Xlib allocates each name and the child list, and the caller must release
                    // them with XFree.
                    XFree(name);
                }
            }
            XFree(children);
        }
        return found;
    }

    XWindowAttributes attributes()
    {
        XWindowAttributes a{};
        XGetWindowAttributes(display, window, &a);
        return a;
    }

    // Copies the top left width by height pixels of the window, row by row. An empty pixel vector
    // means no image was had, which callers must check before they judge the content.
    testsupport::Frame grab(int width, int height)
    {
        testsupport::Frame frame;
        XImage* image = XGetImage(display, window, 0, 0, width, height, AllPlanes, ZPixmap);
        if (!image)
            return frame;
        frame.width = width;
        frame.height = height;
        frame.pixels.resize(std::size_t(width) * height);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                unsigned long p = XGetPixel(image, x, y);
                // Scales one colour channel to 0..255 whatever the visual's depth. A 5-bit mask
                // 0xf800 gives shift 11 and mask 31, so a raw 31 becomes 255 and a raw 16 becomes
                // 16 * 255 / 31 = 131. An empty mask skips the loop and divides by 1, giving 0.
                auto channel = [p](unsigned long mask) {
                    int shift = 0;
                    while (mask && !(mask & 1)) {
                        mask >>= 1;
                        ++shift;
                    }
                    return std::uint8_t(((p >> shift) & mask) * 255 / (mask ? mask : 1));
                };
                frame.pixels[std::size_t(y) * width + x]
                    = {channel(image->red_mask), channel(image->green_mask), channel(image->blue_mask), 255};
            }
        XDestroyImage(image);
        return frame;
    }

    // Sends one datagram, then waits until its address can be read in the dump file. The tests end
    // the app only after that, so expectOrderlyEnd can count on exactly one record. A failed
    // ASSERT in here leaves only this helper, not the calling test.
    void sendRecord(const char* address)
    {
        Packet p;
        *p << osc::BeginMessage(address) << 1 << osc::EndMessage;
        sender.send(25100, p.bytes());
        ASSERT_TRUE(waitFor([&] {
            auto files = testsupport::listFiles(app.dataDir(), ".oscdump");
            return !files.empty()
                && testsupport::readFile(app.dataDir() + "/" + files[0]).find(address) != std::string::npos;
        }));
    }

    // The app ended with status 0, and its one dump file is complete and closed.
    void expectOrderlyEnd(int status, const char* address)
    {
        // EXPECT rather than ASSERT, so that the dump is still examined after a bad exit status.
        EXPECT_EQ(status, 0) << app.stderrText();
        auto files = testsupport::listFiles(app.dataDir(), ".oscdump");
        // Fatal, because files[0] is read next.
        ASSERT_EQ(files.size(), 1u);
        auto records = testsupport::dumpRecords(testsupport::readFile(app.dataDir() + "/" + files[0]));
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(testsupport::fields(records[0])[4], address);
    }

    TempDir dir;
    // Built from dir, so dir must stay declared above it. Members are destroyed in reverse order,
    // which also ends the process object before its directory object.
    AppProcess app{dir, true};
    testsupport::UdpSender sender;
    Display* display = nullptr;
    Window window = 0;
};

// Compares the window pixel by pixel with a mask of the expected text, then checks the layout of
// that text, and ends the app with Escape.
TEST_F(WindowTest, DefaultWindowShowsTheStatusText)
{
    ASSERT_TRUE(waitFor([&] {
        XWindowAttributes a = attributes();
        return a.map_state == IsViewable && a.width == 350 && a.height == 475;
    })) << attributes().width
        << "x" << attributes().height;

    auto files = testsupport::listFiles(app.dataDir(), ".oscdump");
    ASSERT_EQ(files.size(), 1u);
    // Three heading lines, then 4 * 7 = 28 port lines: 25100 to 25106 for streamer 1, up to 25400
    // to 25406 for streamer 4. The counts are 0 because this test sends no datagram.
    std::string text = "control on -1\nrecording on 25000\nto " + files[0] + "\n";
    for (int streamer = 1; streamer <= 4; ++streamer)
        for (int skeleton = 0; skeleton <= 6; ++skeleton)
            text += std::to_string(25000 + 100 * streamer + skeleton) + ": 0\n";

    const testsupport::Rgba white{255, 255, 255, 255}, black{0, 0, 0, 255};
    testsupport::Frame frame;
    testsupport::Problems problems;
    // A few frames may pass before the first one is drawn and shown.
    waitFor([&] {
        // Frame and problems keep the last attempt. The result of waitFor is not used, since the
        // checks below fail with more detail.
        frame = grab(350, 475);
        problems = testsupport::compareWithMask(frame, ofBitmapStringMask(text, 10, 25, 350, 475), white, black);
        return !frame.pixels.empty() && problems.empty();
    });
    ASSERT_FALSE(frame.pixels.empty());
    // Written whether or not the comparison found problems, so a failing run leaves a picture to
    // look at.
    std::string png = std::string(WINDOW_OUTPUT_DIR) + "/zentrel_default_window.png";
    EXPECT_TRUE(testsupport::writePng(frame, png)) << png;
    EXPECT_TRUE(problems.empty()) << testsupport::join(problems);

    auto boxes = testsupport::textLineBoxes(text, 10, 25);
    // 3 heading lines and 28 port lines make 31; empty boxes are not counted.
    EXPECT_EQ(std::count_if(boxes.begin(), boxes.end(), [](const auto& b) { return !b.empty(); }), 31);
    EXPECT_LE(boxes.back().bottom, 475);
    for (const auto& box : boxes)
        EXPECT_LE(box.right, 350) << "the widest line fits";
    EXPECT_TRUE(testsupport::checkInkInBoxes(frame, boxes, white, black).empty());

    // Faked keys go to whichever window has the focus, so the focus is set first. Xlib buffers
    // requests, and without XFlush the key could stay in this process while the test waits for the
    // app to end.
    XSetInputFocus(display, window, RevertToParent, CurrentTime);
    XTestFakeKeyEvent(display, XKeysymToKeycode(display, XK_Escape), True, CurrentTime);
    XTestFakeKeyEvent(display, XKeysymToKeycode(display, XK_Escape), False, CurrentTime);
    XFlush(display);
    EXPECT_EQ(app.signalAndWait(0), 0) << app.stderrText();
}

TEST_F(WindowTest, EscapeEndsTheAppInOrder)
{
    sendRecord("/before-escape");
    XSetInputFocus(display, window, RevertToParent, CurrentTime);
    XTestFakeKeyEvent(display, XKeysymToKeycode(display, XK_Escape), True, CurrentTime);
    XTestFakeKeyEvent(display, XKeysymToKeycode(display, XK_Escape), False, CurrentTime);
    XFlush(display);
    expectOrderlyEnd(app.signalAndWait(0), "/before-escape");
}

// Does what a window manager does when the close button is pressed: it sends a WM_PROTOCOLS client
// message that carries WM_DELETE_WINDOW.
TEST_F(WindowTest, CloseButtonEndsTheAppInOrder)
{
    sendRecord("/before-close");
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    // Format 32 selects the data.l array, where the protocol wants the atom first and the time
    // stamp second.
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask and no propagation, the event goes to the client that created the
    // window.
    XSendEvent(display, window, False, NoEventMask, &event);
    XFlush(display);
    expectOrderlyEnd(app.signalAndWait(0), "/before-close");
}

TEST_F(WindowTest, InterruptEndsTheAppInOrder)
{
    sendRecord("/before-interrupt");
    expectOrderlyEnd(app.signalAndWait(SIGINT), "/before-interrupt");
}

}  // namespace
