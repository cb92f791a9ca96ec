// The memory budget's accounting, the figures of the summary and the window, the
// notices of a recording short of memory, and where the limit comes from.

#include "CaptureSummary.h"
#include "RecordingStatus.h"
#include "MemoryBudget.h"
#include "app_test_fixture.h"

#include <gtest/gtest.h>

#include <chrono>

using testsupport::AppTest;

using namespace std::chrono_literals;

namespace {

// Checks byte accounting and user-visible texts by calling the classes directly, with amounts
// small enough to work out by hand. The budget tests use a MemoryBudget of their own, and
// LossNotice reads its losses from such a budget. The settings test instead goes through the
// application's loadSettings and changes the process-wide budget, so its fixture restores the
// default limit afterwards. Steps within a test build on each other: each expected number depends
// on the calls before it.
TEST(MemoryBudget, BurstsShareAQuarterOfTheLimit)
{
    ofxOsc::MemoryBudget budget(1024);
    // The second argument is the unit and only whole units are granted: a quarter of 1024 is 256,
    // which holds two units of 100 but not three.
    EXPECT_EQ(budget.reserveBurst(1000, 100), 200u);
    EXPECT_EQ(budget.reserveBurst(100, 50), 50u);
    // After 200 and 50 only 6 of the 256 are left, less than one unit, so the answer is 0 and not
    // a part of a unit.
    EXPECT_EQ(budget.reserveBurst(100, 50), 0u) << "the quarter is taken";
    EXPECT_TRUE(budget.reserve(700));
    EXPECT_FALSE(budget.reserve(100)) << "974 of 1024 in use";
    // Gives back both grants, 200 + 50, and leaves the 700 of the plain reservation in use.
    budget.releaseBurst(250);
    EXPECT_EQ(budget.used(), 700u);
    EXPECT_EQ(budget.reserveBurst(1000, 256), 256u);
    budget.force(100);
    EXPECT_EQ(budget.used(), 1056u) << "forced past the limit";
    EXPECT_EQ(budget.reserveUpTo(1000, 1), 0u);
}

// The share is the room divided by the holders, rounded down to whole units but never below one
// unit. With room for 400, three holders get 133, rounded to 100; five would get 80 and are still
// given 100.
TEST(MemoryBudget, BurstHoldersEachHaveAnEqualPartOfTheRoom)
{
    ofxOsc::MemoryBudget budget(1600);  // room for four bursts of 100
    const struct {
        int join;  // holders joining (negative: leaving) before the share is read
        std::uint64_t share;
    } steps[] = {{0, 400}, {1, 400}, {1, 200}, {1, 100}, {2, 100}, {-3, 200}, {-2, 400}};
    for (const auto& step : steps) {
        // Only one of the two loops runs for a step, depending on the sign of join, and the holder
        // count carries over: 0, 1, 2, 3, 5, 2, 0.
        for (int k = 0; k < step.join; ++k)
            budget.joinBurst();
        for (int k = 0; k > step.join; --k)
            budget.leaveBurst();
        EXPECT_EQ(budget.burstShare(100), step.share) << "after joining " << step.join;
    }
    EXPECT_EQ(budget.burstShare(1000), 1000u) << "one unit, even past the room";
}

// ---- figures and notices

TEST(CaptureFigures, SummaryHasEveryFigureTheWindowThoseNotZero)
{
    const struct Case {
        CaptureFigures figures;
        const char* summary;
        const char* window;
    } cases[] = {
        {{0, 0, 0, 0}, "received 0, rejected 0, dropped 0, lost 0", ""},
        {{5120, 3, 31, 7}, "received 5120, rejected 3, dropped 31, lost 7", " (31 dropped, 7 lost)"},
        {{10, 0, 31, 0}, "received 10, rejected 0, dropped 31, lost 0", " (31 dropped)"},
        {{10, 1, 0, 7}, "received 10, rejected 1, dropped 0, lost 7", " (7 lost)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(summaryFigures(c.figures), c.summary);
        EXPECT_EQ(windowFigures(c.figures), c.window);
    }
    // Adding is done figure by figure: 5120 + 10, 3 + 1, 31 + 0 and 7 + 7.
    CaptureFigures total = cases[1].figures;
    total += cases[3].figures;
    EXPECT_EQ(summaryFigures(total), "received 5130, rejected 4, dropped 31, lost 14");
}

TEST(CaptureFigures, FilteredComesLastAndOnlyWhenTheRecorderFilters)
{
    const CaptureFigures some{10, 1, 0, 7, 2400};
    // The fifth figure is 2400 here, yet the summary leaves it out unless the flag is passed; the
    // window text below needs no flag and goes by the value alone.
    EXPECT_EQ(summaryFigures(some), "received 10, rejected 1, dropped 0, lost 7");
    EXPECT_EQ(summaryFigures(some, true), "received 10, rejected 1, dropped 0, lost 7, filtered 2400");
    EXPECT_EQ(summaryFigures(CaptureFigures{}, true), "received 0, rejected 0, dropped 0, lost 0, filtered 0");
    EXPECT_EQ(windowFigures(some), " (7 lost, 2400 filtered)");
    CaptureFigures total = some;
    total += CaptureFigures{5, 0, 0, 0, 3};
    EXPECT_EQ(summaryFigures(total, true), "received 15, rejected 1, dropped 0, lost 7, filtered 2403");
    EXPECT_TRUE((CaptureFigures{0, 0, 0, 0, 1}).any());
}

TEST(LossNotice, OneLineWhenLossesStartAndOneASecondAfterTheLast)
{
    ofxOsc::MemoryBudget budget(std::uint64_t{3} << 20);
    LossNotice notice(budget);
    const auto t0 = LossNotice::Clock::now();
    // Losses are noted before the poll, and the time is handed to poll, so the test plays through
    // seconds without sleeping. Only what that one poll prints is returned.
    auto linesAfter = [&](std::chrono::milliseconds at, int losses) {
        for (int i = 0; i < losses; ++i)
            budget.noteLost();
        testing::internal::CaptureStderr();
        notice.poll(t0 + at);
        return testing::internal::GetCapturedStderr();
    };
    EXPECT_EQ(linesAfter(0ms, 0), "");
    EXPECT_EQ(linesAfter(10ms, 3), "zentrel: buffer limit of 3 MiB reached; dropping datagrams\n");
    EXPECT_EQ(linesAfter(500ms, 1), "");
    EXPECT_EQ(linesAfter(1400ms, 0), "") << "less than a second after the last loss";
    // Exactly one second after the loss seen at 500 ms; the count is 3 + 1 for the whole episode.
    EXPECT_EQ(linesAfter(1500ms, 0), "zentrel: buffer limit: 4 datagrams lost; recording again\n");
    EXPECT_EQ(linesAfter(5000ms, 0), "");
    // A new episode starts its count again, so the closing line below says 1 and uses the
    // singular.
    EXPECT_EQ(linesAfter(5010ms, 1), "zentrel: buffer limit of 3 MiB reached; dropping datagrams\n");
    EXPECT_EQ(linesAfter(6010ms, 0), "zentrel: buffer limit: 1 datagram lost; recording again\n");
}

// ---- the limit's settings

class BufferLimitSettings : public AppTest {
protected:
    // The limit belongs to the process and would otherwise carry over into later tests in the same
    // run.
    void TearDown() override
    {
        AppTest::TearDown();
        ofxOsc::MemoryBudget::process().setLimit(ofxOsc::MemoryBudget::defaultLimit);
    }
    std::string withLimit(const std::string& value)
    {
        std::string document = testsupport::configuration(0, 30000, 0, 1);
        // Inserts before the last closing tag, so that the element lands inside the root.
        return document.insert(document.rfind("</zentrel>"), "<bufferlimit value=\"" + value + "\"/>");
    }
};

TEST_F(BufferLimitSettings, FileSetsTheLimitTheCommandLineWinsABadValueFallsBack)
{
    // A commandLine of 0 stands for no limit given there. A bad file value is reported only when
    // it would have counted: with 1 << 20 from the command line, 'lots' passes without a note.
    const struct Case {
        const char* value;
        std::uint64_t commandLine;
        std::uint64_t limit;
        const char* note;
    } cases[] = {
        {"8M", 0, 8 << 20, nullptr},
        {"8M", 1 << 20, 1 << 20, nullptr},
        {"lots", 0, ofxOsc::MemoryBudget::defaultLimit,
            "zentrel: bufferlimit 'lots' is not a size; the limit is 256 MiB\n"},
        {"lots", 1 << 20, 1 << 20, nullptr},
        {"0", 0, ofxOsc::MemoryBudget::defaultLimit, "zentrel: bufferlimit '0' is not a size; the limit is 256 MiB\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        configure(withLimit(c.value));
        app.bufferLimit = c.commandLine;
        testing::internal::CaptureStderr();
        app.loadSettings();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(ofxOsc::MemoryBudget::process().limit(), c.limit);
        EXPECT_EQ(err.find("bufferlimit") != std::string::npos, c.note != nullptr) << err;
        if (c.note) {
            EXPECT_NE(err.find(c.note), std::string::npos) << err;
        }
    }
}

}  // namespace

namespace {

// The status line's figures: sizes in one decimal from KiB on, the next unit once a value would round to 1024.
TEST(RecordingStatusText, FiguresAndSizes)
{
    // The pair around 1 MiB marks the change of unit: 1048524 / 1024 is 1023.949 and shows as
    // 1023.9, while 1048525 / 1024 is 1023.9501, would round to 1024.0 and so becomes 1.0 MiB. TiB
    // is the last unit, hence 5000.0 TiB.
    const struct Case {
        std::uint64_t bytes;
        const char* shown;
    } sizes[] = {{0, "0 bytes"}, {1, "1 byte"}, {1023, "1023 bytes"}, {1024, "1.0 KiB"}, {1536, "1.5 KiB"},
        {1048524, "1023.9 KiB"}, {1048525, "1.0 MiB"}, {2202010, "2.1 MiB"}, {5ull << 30, "5.0 GiB"},
        {3ull << 40, "3.0 TiB"}, {5000ull << 40, "5000.0 TiB"}};
    for (const Case& c : sizes)
        EXPECT_EQ(RecordingStatus::sizeText(c.bytes), c.shown) << c.bytes;
    RecordingStatus::Totals totals;
    totals.recorded = 48000;
    totals.dropped = 3;
    totals.lost = 7;
    totals.fileBytes = 2202010;
    EXPECT_EQ(RecordingStatus::text(1520, totals), "zentrel: 1520 msg/s, 48000 recorded, 3 dropped, 7 lost, 2.1 MiB");
}

}  // namespace
