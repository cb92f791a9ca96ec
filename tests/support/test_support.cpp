/*
 * Implements the basic helpers of the test kit: temporary folders, whole-file reading and writing,
 * a clock, sample configurations and the building and splitting of dump records. Most are
 * independent functions without shared state; TempDir::write goes through writeFile. For dump
 * files the path is to read the stored bytes, split them into records and then split one record
 * into its fields, with dumpBytes giving the expected text in readable form.
 */
#include "test_support.h"

#include <time.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace testsupport {

TempDir::TempDir()
{
    // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the X
    // characters.
    char pattern[] = "/tmp/zentrel-test-XXXXXX";
    if (!mkdtemp(pattern))
        throw std::runtime_error("mkdtemp failed");
    dir = pattern;
}

TempDir::~TempDir()
{
    // The overload with an error code keeps a failed removal from throwing out of a destructor.
    std::error_code ignored;
    fs::remove_all(dir, ignored);
}

std::string TempDir::write(const std::string& name, const std::string& bytes) const
{
    const std::string p = file(name);
    writeFile(p, bytes);
    return p;
}

std::string readFile(const std::string& path)
{
    // A file that is missing or cannot be opened reads as an empty string, so polling for output
    // may begin before the file exists.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void writeFile(const std::string& path, const std::string& content)
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// Creates a missing file but, unlike writeFile, not the folders above it.
void appendFile(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::string> listFiles(const std::string& dir, const std::string& suffix)
{
    std::vector<std::string> names;
    std::error_code ec;
    // With the error code a missing folder gives an empty list and no exception.
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        std::string name = entry.path().filename().string();
        // The size is compared first because the subtraction would wrap around for a name shorter
        // than the suffix. An empty suffix matches every entry.
        if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            names.push_back(name);
    }
    // A directory is read in no particular order; sorting makes the result comparable.
    std::sort(names.begin(), names.end());
    return names;
}

std::int64_t nowMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Rounds down to whole milliseconds: 2 s and 345678901 ns give 2345.
    return std::int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::string configuration(int control, int dataPort, int skeletons, int streamers)
{
    return "<zentrel><control value=\"" + std::to_string(control) + "\"/><dataport value=\"" + std::to_string(dataPort)
        + "\"/><skeletonnum value=\"" + std::to_string(skeletons) + "\"/><streamersnum value=\""
        + std::to_string(streamers) + "\"/></zentrel>\n";
}

std::set<int> defaultGrid()
{
    std::set<int> grid;
    // Gives 28 ports, from 25100 (streamer 1, skeleton 0) to 25406 (streamer 4, skeleton 6).
    for (int streamer = 1; streamer <= 4; ++streamer)
        for (int skeleton = 0; skeleton <= 6; ++skeleton)
            grid.insert(25000 + 100 * streamer + skeleton);
    return grid;
}

std::string addressOnly(const std::string& address)
{
    std::string bytes = address;
    // An OSC string ends in at least one NUL and fills a multiple of four bytes. "/ab" gets one
    // NUL; "/abc", already four bytes long, gets four and becomes eight.
    bytes.append(4 - address.size() % 4, '\0');
    return bytes;
}

std::string dumpBytes(const std::string& s)
{
    std::string out;
    // There is no escape, so a literal '|' or '~' cannot be written this way.
    for (char c : s) {
        if (c == '|')
            out.push_back('\0');
        else if (c == '~')
            out += "\r\n";
        else
            out.push_back(c);
    }
    return out;
}

zentrel::dump::Record make(std::uint32_t port, std::int32_t elapsed, std::string address, std::string types,
    std::vector<zentrel::dump::Value> values, std::string sender, std::uint32_t senderPort)
{
    zentrel::dump::Record r;
    r.port = port;
    r.elapsed = elapsed;
    r.sender = std::move(sender);
    r.senderPort = senderPort;
    r.address = std::move(address);
    r.types = std::move(types);
    r.values = std::move(values);
    return r;
}

std::vector<std::string> dumpRecords(const std::string& stored)
{
    std::string content;
    content.reserve(stored.size());
    for (std::size_t i = 0; i < stored.size(); ++i) {
        // Drops a CR only when an LF follows; a lone CR belongs to the data and stays.
        if (stored[i] == '\r' && i + 1 < stored.size() && stored[i + 1] == '\n')
            continue;
        content += stored[i];
    }

    std::vector<std::string> records;
    std::size_t pos = 0;
    // Moves pos past one field and its NUL, or returns false. Length 0 means the field runs to the
    // next NUL; any other length is skipped unseen and must be followed by a NUL.
    auto field = [&](std::size_t fixedLength) -> bool {
        if (fixedLength) {
            if (pos + fixedLength >= content.size() || content[pos + fixedLength] != '\0')
                return false;
            pos += fixedLength + 1;
            return true;
        }
        std::size_t end = content.find('\0', pos);
        if (end == std::string::npos)
            return false;
        pos = end + 1;
        return true;
    };
    while (pos < content.size()) {
        std::size_t begin = pos;
        bool ok = true;
        // Five fields come before the type tags, whatever they contain.
        for (int f = 0; f < 5 && ok; ++f)
            ok = field(0);
        std::size_t tagsBegin = pos;
        ok = ok && field(0);
        if (!ok)
            break;
        // pos is already behind the NUL that ends the tags, hence the 1 taken off.
        std::string tags = content.substr(tagsBegin, pos - 1 - tagsBegin);
        for (char tag : tags) {
            if (!ok)
                break;
            // A character value may itself be NUL, so it is skipped by length. For the tags "ic"
            // the walk passes one field up to its NUL, then exactly one byte and its NUL. Tags not
            // handled here have no field of their own.
            if (tag == 'c')
                ok = field(1);
            else if (std::strchr("ihfds", tag))
                ok = field(0);
        }
        // The line feed is looked for only after the last value, so a line feed inside a string
        // does not end the record. On a mismatch the records found so far are returned.
        if (!ok || pos >= content.size() || content[pos] != '\n')
            break;
        ++pos;
        records.push_back(content.substr(begin, pos - begin));
    }
    return records;
}

std::vector<std::string> fields(const std::string& record)
{
    std::vector<std::string> parts;
    std::size_t begin = 0;
    for (std::size_t i = 0; i < record.size(); ++i) {
        // Each NUL closes a field, so two in a row give an empty one. What follows the last NUL,
        // such as the record's line feed, is left out.
        if (record[i] == '\0') {
            parts.push_back(record.substr(begin, i - begin));
            begin = i + 1;
        }
    }
    return parts;
}

}  // namespace testsupport
