#pragma once
// Runs cases of this test executable again inside a network namespace of their own, for what loopback
// alone cannot carry (multicast, virtual links): `unshare -n`, else `unshare -rn`, runs the shell
// command setUp there, then the executable with environment variable `inside` set and the gtest filter.
// setUp exits with status 77 when the namespace cannot be set up here.

#include <string>

namespace testsupport {

struct NamespaceRun {
    enum Kind { passed, refused, failed } kind = failed;
    std::string text;  // failed: the output; refused: why each way was refused
};

// passedLine: what gtest prints when every case passed, such as "[  PASSED  ] 1 test.".
NamespaceRun runInNetworkNamespace(
    const char* inside, const std::string& setUp, const std::string& filter, const std::string& passedLine);

}  // namespace testsupport
