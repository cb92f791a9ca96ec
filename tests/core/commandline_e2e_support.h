#pragma once
// Helpers for the command-line runs of the executable: what it says on
// standard error and what a folder holds.

#include "test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace commandline_e2e {

// Every "zentrel: " line of standard error, without that prefix, in order.
// The capture summary at exit: "port N: received ..." lines, then "total: received ...".
inline bool isSummaryLine(const std::string& line)
{
    return line.rfind("total: received ", 0) == 0
        || (line.rfind("port ", 0) == 0 && line.find(": received ") != std::string::npos);
}

// The "zentrel: " lines without that prefix; the capture summary only when asked for.
inline std::vector<std::string> zentrelLines(const std::string& err, bool withSummary = false)
{
    std::vector<std::string> lines;
    std::istringstream in(err);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("zentrel: ", 0) == 0 && (withSummary || !isSummaryLine(line.substr(9))))
            lines.push_back(line.substr(9));
    return lines;
}

// Relative paths of everything below root, folders included.
inline std::set<std::string> tree(const std::string& root)
{
    std::set<std::string> entries;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
        entries.insert(std::filesystem::relative(entry.path(), root).string());
    return entries;
}

// The line for a closed file, with its size on disk; the file must hold exactly `records` records.
inline std::string closedLine(const std::string& shown, const std::string& path, std::size_t records)
{
    const std::string content = testsupport::readFile(path);
    EXPECT_EQ(testsupport::dumpRecords(content).size(), records) << path;
    return "closed " + shown + ": " + std::to_string(records) + (records == 1 ? " record, " : " records, ")
        + std::to_string(content.size()) + (content.size() == 1 ? " byte" : " bytes");
}

}  // namespace commandline_e2e
