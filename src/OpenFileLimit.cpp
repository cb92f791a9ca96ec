/*
 * Lifts the process's soft limit on open files to the hard one and reports when the planned
 * sockets would still not fit. The shortfall is measured against the soft limit in force, so the
 * raise has to come first.
 */
#include "OpenFileLimit.h"

#include <dirent.h>
#include <sys/resource.h>

namespace {
// Descriptors the process holds now (standard streams, the window's, inherited ones).
std::uint64_t openDescriptors()
{
    DIR* dir = ::opendir("/proc/self/fd");
    // Without the folder, only the three standard streams are assumed.
    if (!dir)
        return 3;
    std::uint64_t n = 0;
    while (const dirent* entry = ::readdir(dir))
        if (entry->d_name[0] != '.')
            ++n;
    ::closedir(dir);
    // For example, five entries give four, since opendir's own descriptor is listed too.
    return n > 0 ? n - 1 : 0;  // less the one reading the folder
}
}  // namespace

void raiseOpenFileLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

std::string openFileShortfall(std::uint64_t dataPorts, std::uint64_t otherSockets)
{
    rlimit limit{};
    // An unknown or unlimited limit gives no message.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return {};
    const std::uint64_t needed = openDescriptors() + dataPorts + otherSockets + reservedDescriptors;
    if (needed <= limit.rlim_cur)
        return {};
    return "zentrel: " + std::to_string(dataPorts) + (dataPorts == 1 ? " port needs " : " ports need ")
        + std::to_string(needed) + " open files, the limit is " + std::to_string(limit.rlim_cur)
        + "; raise it with ulimit -n";
}
