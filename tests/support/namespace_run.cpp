/*
 * Starts this executable again under unshare and sorts the outcome into passed, failed or refused.
 * The second way, with -r, is tried only after the first was refused; the first attempt that is
 * not a refusal decides the result.
 */
#include "namespace_run.h"

#include "test_support.h"

#include <unistd.h>

#include <climits>

namespace testsupport {

NamespaceRun runInNetworkNamespace(
    const char* inside, const std::string& setUp, const std::string& filter, const std::string& passedLine)
{
    NamespaceRun result;
    char self[PATH_MAX] = {};
    // readlink writes no terminating NUL; the last byte of the zeroed buffer, left out of the
    // size, provides it.
    if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0) {
        result.text = "cannot read /proc/self/exe";
        return result;
    }
    // sh takes the argument after the script as $0, so the path of the executable needs no quoting
    // here.
    const std::string script = setUp + "; exec \"$0\" --gtest_filter='" + filter + "'";
    for (const char* unshare : {"-n", "-rn"}) {
        TempDir dir;
        const RunResult r
            = run({"env", std::string(inside) + "=1", "unshare", unshare, "sh", "-c", script, self}, dir.path(), 60000);
        if (r.status == 0) {
            // Status 0 is not proof enough: gtest can also exit with 0 when the filter matches no
            // case.
            result.kind = r.out.find(passedLine) != std::string::npos ? NamespaceRun::passed : NamespaceRun::failed;
            result.text = r.out;
            return result;
        }
        // Status 77, or the word unshare in standard error, counts as a refusal and leads to the
        // next way.
        if (r.status != 77 && r.err.find("unshare") == std::string::npos) {
            result.kind = NamespaceRun::failed;
            result.text
                = std::string("unshare ") + unshare + ": status " + std::to_string(r.status) + "\n" + r.out + r.err;
            return result;
        }
        result.text += std::string(" unshare ") + unshare + ": " + r.err;
    }
    result.kind = NamespaceRun::refused;
    return result;
}

}  // namespace testsupport
