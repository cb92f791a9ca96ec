// What a closed dump stream says it holds: the records it took and the bytes
// that reached the file, which the recorder reports when it closes a file.
// The counts after a failed write are checked with the file size limit in stream_test.cpp.

#include "ThreadedStream.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace std::string_literals;

namespace {

class StreamCountTest : public ::testing::Test {
protected:
    testsupport::TempDir dir;
};

TEST_F(StreamCountTest, RecordsAndBytesMatchTheClosedFile)
{
    ThreadedStream stream(dir.path() + "/data");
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

}  // namespace
