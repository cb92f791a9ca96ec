#pragma once
// The datagrams of a raw capture as the capture reader and the capture follower each read them.

#include "CaptureFollower.h"
#include "RawCaptureReader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace testsupport {

struct CaptureReadBack {
    std::vector<std::string> read;      // by the reader, to the end
    std::vector<std::string> followed;  // by the follower, until it waits for more
};

// Each datagram of the capture at path as show(record) gives it, read both ways; a record that is
// not a datagram fails the test unless it is other traffic (dump::otherProtocol).
template <typename Show> CaptureReadBack readCaptureBack(const std::string& path, Show show)
{
    namespace dump = zentrel::dump;
    CaptureReadBack out;
    dump::RawCaptureRecord r;
    dump::RawCaptureReader reader;
    if (!reader.open(path)) {
        ADD_FAILURE() << reader.getLastError();
        return out;
    }
    for (int guard = 0; guard < 100; ++guard) {
        const auto status = reader.next(r);
        if (status == dump::RawCaptureReader::Status::End)
            break;
        if (status == dump::RawCaptureReader::Status::Datagram)
            out.read.push_back(show(r));
        else
            EXPECT_TRUE(dump::otherProtocol(r.problem)) << dump::describe(r.problem);
    }
    dump::CaptureFollower follower;
    std::string error;
    if (!follower.open(path, error)) {
        ADD_FAILURE() << error;
        return out;
    }
    for (int guard = 0; guard < 100; ++guard) {
        const auto status = follower.next(r);
        if (status == dump::CaptureFollower::Status::Pending || status == dump::CaptureFollower::Status::Error)
            break;
        if (status == dump::CaptureFollower::Status::Datagram)
            out.followed.push_back(show(r));
        else
            EXPECT_TRUE(dump::otherProtocol(r.problem)) << dump::describe(r.problem);
    }
    return out;
}

}  // namespace testsupport
