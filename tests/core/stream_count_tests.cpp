// What a closed dump stream says it holds: the records it took and the bytes
// that reached the file, which the recorder reports when it closes a file.

#include "ThreadedStream.h"
#include "ofUtils.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <thread>
#include <vector>

using namespace std::string_literals;

namespace {

class StreamCountTest : public ::testing::Test {
protected:
    void SetUp() override { ofSetDataPathRoot(dir.path() + "/data"); }
    void TearDown() override { ofSetDataPathRoot(""); }

    testsupport::TempDir dir;
};

TEST_F(StreamCountTest, RecordsAndBytesMatchTheClosedFile)
{
    ThreadedStream stream;
    testing::internal::CaptureStdout();
    stream.open();
    std::vector<std::thread> producers;
    for (int t = 0; t < 4; ++t)
        producers.emplace_back([&stream, t] {
            for (int i = 0; i < 500; ++i)
                stream.push("r" + std::to_string(t) + "\0two\nlines\n"s + std::string(i % 7, 'x') + "\n");
        });
    for (auto& p : producers)
        p.join();
    stream.close();
    stream.push("after close\n");
    testing::internal::GetCapturedStdout();

    const std::string content = testsupport::readFile(dir.path() + "/data/" + stream.filename);
    EXPECT_EQ(stream.recordCount(), 2000u) << "a push after close is not counted";
    EXPECT_EQ(stream.byteCount(), content.size());
    EXPECT_EQ(content.find("after close"), std::string::npos);
    EXPECT_EQ(stream.writeError(), 0);
}

// Under a file size limit the file stops short: the byte count says how far it
// got and the error why. Exit code 0 only when both are as expected.
void countUnderFileSizeLimit()
{
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{400, 400};
    setrlimit(RLIMIT_FSIZE, &limit);
    ThreadedStream stream;
    stream.open();
    stream.push(std::string(1000, 'x') + "\n");
    stream.push("another\n");
    stream.close();
    bool ok = stream.recordCount() == 2 && stream.byteCount() == 400 && stream.writeError() == EFBIG;
    std::_Exit(ok ? 0 : 1);
}

TEST_F(StreamCountTest, BytesStopWhereTheFileFailed)
{
    EXPECT_EXIT(countUnderFileSizeLimit(), ::testing::ExitedWithCode(0), "unable to write dump file");
}

} // namespace
