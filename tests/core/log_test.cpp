// Diagnostic lines never wait for their reader: a full pipe drops the line at once.

#include "ofLog.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <string>
#include <string_view>

namespace {

// Writes lines into a pipe or a pseudo-terminal and compares the exact bytes that come out at the
// other end. Writer and reader share one thread, so a write that waited for room would never be
// relieved; time limits and non-blocking reads rest on that. Pipe and Terminal own both their
// descriptors and close them at the end of a test. A test that closes the read end itself marks it
// -1 and ignores SIGPIPE before writing.
struct Pipe {
    Pipe() { EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0); }
    ~Pipe()
    {
        for (int fd : ends)
            if (fd >= 0)
                ::close(fd);
    }
    // The write end is still open here, so a blocking read on an empty pipe would wait forever.
    // With O_NONBLOCK it returns -1 instead and the loop ends.
    std::string drain()
    {
        std::string out;
        char buffer[4096];
        ::fcntl(ends[0], F_SETFL, O_NONBLOCK);
        ssize_t n;
        while ((n = ::read(ends[0], buffer, sizeof buffer)) > 0)
            out.append(buffer, static_cast<std::size_t>(n));
        return out;
    }
    int ends[2] = {-1, -1};
};

TEST(WriteLine, FullPipeDropsTheLineWithoutWaitingAndKeepsTheNextOnesWhole)
{
    Pipe pipe;
    ::fcntl(pipe.ends[1], F_SETPIPE_SZ, 4096);
    const std::string line = "ThreadedStream: buffers swapped";
    // Other tests may have dropped lines already, so only the difference counts.
    const std::uint64_t droppedBefore = ofGetDroppedLineCount();
    auto began = std::chrono::steady_clock::now();
    int written = 0;
    // Each line takes 32 bytes with its line end, so a pipe of 4096 bytes holds 128 of them and
    // the rest of the 1000 must be refused.
    for (int i = 0; i < 1000; ++i)  // far more than a page
        written += ofWriteLine(pipe.ends[1], line);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(1));
    EXPECT_GT(written, 0);
    EXPECT_LT(written, 1000);
    EXPECT_EQ(ofGetDroppedLineCount() - droppedBefore, static_cast<std::uint64_t>(1000 - written));

    std::string expected;
    for (int i = 0; i < written; ++i)
        expected += line + "\n";
    EXPECT_EQ(pipe.drain(), expected) << "only whole lines, unchanged";
    EXPECT_TRUE(ofWriteLine(pipe.ends[1], line)) << "room again after the reader caught up";
    EXPECT_EQ(pipe.drain(), line + "\n");
}

TEST(WriteLine, ClosedReaderLosesTheLineOnly)
{
    // Writing to a pipe without a reader raises SIGPIPE, which by default ends the process;
    // ignored, the write fails with EPIPE instead.
    std::signal(SIGPIPE, SIG_IGN);  // as the runner sets it
    Pipe pipe;
    ::close(pipe.ends[0]);
    // Keeps the destructor from closing a descriptor number that may have been given out again.
    pipe.ends[0] = -1;
    EXPECT_FALSE(ofWriteLine(pipe.ends[1], "gone"));
}

TEST(WriteLine, TextKeepsNulBytesAndLongLinesAreCutToOneAtomicWrite)
{
    Pipe pipe;
    // Built by count, because a "\0" literal would convert to an empty string.
    ASSERT_TRUE(ofWriteLine(pipe.ends[1], std::string(1, '\0')));
    EXPECT_EQ(pipe.drain(), std::string("\0\n", 2));
    ASSERT_TRUE(ofWriteLine(pipe.ends[1], std::string(10000, 'x')));
    // The line end counts towards PIPE_BUF, the largest write a pipe keeps in one piece: with
    // 4096, 4095 characters remain.
    EXPECT_EQ(pipe.drain(), std::string(PIPE_BUF - 1, 'x') + "\n");
}

// A writer's own lines: whole lines in one atomic write, a longer line in pieces, nothing when full.
TEST(WriteLines, WholeLinesPerWriteLongLinesInPiecesFullPipeTakesNothing)
{
    Pipe pipe;
    const std::string shortLines = "one\ntwo\nthr";
    EXPECT_EQ(ofWriteLines(pipe.ends[1], shortLines), 8) << "up to the last line end";
    EXPECT_EQ(pipe.drain(), "one\ntwo\n");
    EXPECT_EQ(ofWriteLines(pipe.ends[1], "thr"), 3) << "a line's tail goes as it is";

    // The first PIPE_BUF bytes hold no line end and are taken as one piece. What remains is 106
    // bytes: 100 x, a line end and the 5 of "next\n".
    const std::string longLine = std::string(PIPE_BUF + 100, 'x') + "\nnext\n";
    EXPECT_EQ(ofWriteLines(pipe.ends[1], longLine), PIPE_BUF);
    EXPECT_EQ(ofWriteLines(pipe.ends[1], std::string_view(longLine).substr(PIPE_BUF), false), 106);
    // The "thr" written above was not drained yet, so it comes first.
    EXPECT_EQ(pipe.drain(), "thr" + longLine);

    ::fcntl(pipe.ends[1], F_SETPIPE_SZ, 4096);
    long taken = 0;
    auto began = std::chrono::steady_clock::now();
    // At 11 bytes each, 372 lines fill 4092 of 4096 bytes. The 4 left are too few for "full\n",
    // which must then return 0 and not a part of the line.
    for (int i = 0; i < 1000; ++i)
        taken += ofWriteLines(pipe.ends[1], "0123456789\n");
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(1));
    EXPECT_EQ(ofWriteLines(pipe.ends[1], "full\n"), 0);
    EXPECT_EQ(static_cast<long>(pipe.drain().size()), taken);

    std::signal(SIGPIPE, SIG_IGN);
    ::close(pipe.ends[0]);
    pipe.ends[0] = -1;
    // Cleared so that EPIPE can only come from the call below; -1 tells a lost reader from a full
    // pipe's 0.
    errno = 0;
    EXPECT_EQ(ofWriteLines(pipe.ends[1], "gone\n"), -1);
    EXPECT_EQ(errno, EPIPE);
}

TEST(EscapeControlChars, ControlBytesAreEscapedEverythingElseKept)
{
    // Line feed, tab and backslash get short escapes, other bytes below 0x20 and 0x7f become \x
    // and two lower-case hex digits. Doubling the backslash keeps real text apart from escapes.
    struct Case {
        std::string text;
        std::string shown;
    } cases[] = {
        {"", ""}, {"data/out_20261220071840.oscdump", "data/out_20261220071840.oscdump"}, {" !~'\"%", " !~'\"%"},
        {"take\none\tx/", "take\\none\\tx/"}, {"back\\slash", "back\\\\slash"},
        {std::string("nul\0cr\r", 7), "nul\\x00cr\\x0d"}, {"\x01\x1b[2J\x1f\x7f", "\\x01\\x1b[2J\\x1f\\x7f"},
        {"caf\xc3\xa9 \x80\xff", "caf\xc3\xa9 \x80\xff"},  // UTF-8 and other high bytes unchanged
    };
    for (const Case& c : cases)
        EXPECT_EQ(ofEscapeControlChars(c.text), c.shown) << c.shown;
}

// ---- the status line on a terminal ----

struct Terminal {
    // Tests write to the slave as a program would and read from the master what the terminal would
    // receive.
    Terminal()
    {
        EXPECT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        termios raw{};
        ::tcgetattr(slave, &raw);
        ::cfmakeraw(&raw);  // bytes as written: no CR added before LF
        ::tcsetattr(slave, TCSANOW, &raw);
        ::fcntl(master, F_SETFL, O_NONBLOCK);
    }
    ~Terminal()
    {
        // The status text outlives the call that sets it, so it is cleared while the descriptor is
        // still open.
        ofSetStatusLine(slave, "");
        read();
        ::close(slave);
        ::close(master);
    }
    std::string read()
    {
        std::string out;
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(master, buffer, sizeof buffer)) > 0)
            out.append(buffer, static_cast<std::size_t>(n));
        return out;
    }
    int master = -1;
    int slave = -1;
};

TEST(StatusLine, OtherLinesEraseItAndDrawItAgainBelow)
{
    Terminal terminal;
    ASSERT_TRUE(ofSetStatusLine(terminal.slave, "10 msg/s"));
    // A carriage return goes to the first column and ESC [K erases to the end of the line. No line
    // end follows, so the next text can overwrite it.
    EXPECT_EQ(terminal.read(), "\r\033[K10 msg/s");
    ASSERT_TRUE(ofWriteLine(terminal.slave, "zentrel: closed"));
    EXPECT_EQ(terminal.read(), "\r\033[Kzentrel: closed\n10 msg/s");

    // Another descriptor on the same terminal is treated alike.
    int other = ::dup(terminal.slave);
    // The copy has another number, so the status line has to be matched by terminal and not by
    // descriptor.
    ASSERT_GE(other, 0);
    ASSERT_TRUE(ofSetStatusLine(terminal.slave, "20 msg/s"));
    // Discards the status line's own output, leaving only what the next write causes.
    terminal.read();
    ASSERT_TRUE(ofWriteLine(other, "line"));
    EXPECT_EQ(terminal.read(), "\r\033[Kline\n20 msg/s");
    ::close(other);

    // An empty text erases the line and ends it: the write after this carries no escape codes.
    ASSERT_TRUE(ofSetStatusLine(terminal.slave, ""));
    EXPECT_EQ(terminal.read(), "\r\033[K");
    ASSERT_TRUE(ofWriteLine(terminal.slave, "plain"));
    EXPECT_EQ(terminal.read(), "plain\n");
}

TEST(StatusLine, NeverWrittenWhereNoTerminalIs)
{
    Pipe pipe;
    EXPECT_FALSE(ofSetStatusLine(pipe.ends[1], "10 msg/s"));
    ASSERT_TRUE(ofWriteLine(pipe.ends[1], "line"));
    EXPECT_EQ(pipe.drain(), "line\n");
}

}  // namespace
