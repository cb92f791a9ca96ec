// zentrel-cat --oscdump read back by liblo's own oscsendfile: messages with and without
// arguments, in every order, each arrives once and in order.
#include <gtest/gtest.h>

#include <algorithm>

#include "DumpWriter.h"
#include "test_support.h"

using namespace zentrel;
using testsupport::make;

namespace {

const std::string kCat = ZENTREL_CAT_PATH;

// oscsendfile 0.31 takes the type tags of a line without them from where the last line with
// them had its own; "/b " sent nothing at all from the file after a line with arguments
// ("Failed to create OSC message.").
TEST(Oscsendfile, MessagesWithAndWithoutArgumentsInEveryOrder)
{
    ASSERT_EQ(testsupport::run({"sh", "-c", "command -v oscsendfile"}, "/").status, 0)
        << "oscsendfile missing: make test installs liblo-tools";
    testsupport::TempDir dir;
    const struct {
        dump::Record record;
        std::string received;
    } messages[] = {
        {make(7, 0, "/a", "i", {dump::intValue(1)}), "/a ,i i:1"},
        {make(7, 0, "/with/a/long/address", "iT", {dump::intValue(2)}), "/with/a/long/address ,iT i:2 T"},
        {make(7, 0, "/n", "", {}), "/n ,"},
        {make(7, 0, "/no/arguments/at/all/here", "", {}), "/no/arguments/at/all/here ,"},
    };
    std::vector<size_t> order = {0, 1, 2, 3};
    int orders = 0;
    do {
        std::string bytes;
        std::vector<std::string> want;
        for (size_t k = 0; k < order.size(); ++k) {
            dump::Record r = messages[order[k]].record;
            r.elapsed = orders % 2 ? int32_t(k) : 0;  // one bundle, or one each
            dump::appendRecord(bytes, r);
            want.push_back(messages[order[k]].received);
        }
        const std::string f = dir.write("o.oscdump", bytes);
        auto lines = testsupport::run({kCat, "--oscdump", f}, dir.path());
        ASSERT_EQ(lines.status, 0) << lines.err;
        EXPECT_EQ(lines.err, "");
        const std::string txt = dir.write("o.txt", lines.out);
        testsupport::UdpSocket sink;
        auto sent = testsupport::run({"oscsendfile", "127.0.0.1", std::to_string(sink.port()), txt}, dir.path(), 5000);
        EXPECT_EQ(sent.status, 0) << sent.err;
        EXPECT_EQ(sent.err, "") << lines.out;
        std::vector<std::string> got;
        std::string d;
        while (got.size() < want.size() && sink.receive(d, 500))
            for (const std::string& m : testsupport::decodeOscElements(d))
                got.push_back(m);
        EXPECT_EQ(got, want) << lines.out;
        ++orders;
    } while (std::next_permutation(order.begin(), order.end()));
    EXPECT_EQ(orders, 24);
}

}  // namespace
