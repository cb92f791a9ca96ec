// Where the installed program keeps its data folder: the executable's folder compared with the
// configured bin folder, and the XDG data folder.
#include "CommandLine.h"

#include <filesystem>

namespace fs = std::filesystem;

bool runsInstalled(const std::string& executableDir, const std::string& installedBinDir)
{
    std::error_code ec;
    fs::path exe = fs::weakly_canonical(executableDir, ec);
    if (ec)
        return false;
    fs::path bin = fs::weakly_canonical(installedBinDir, ec);
    if (ec)
        return false;
    // Trailing slashes leave an empty last element; compare without them.
    auto trimmed = [](fs::path p) { return p.has_filename() ? p : p.parent_path(); };
    return trimmed(exe) == trimmed(bin);
}

std::string installedDataFolder(const char* xdgDataHome, const char* home)
{
    // Relative values of XDG_DATA_HOME are ignored, as the XDG base directory rules ask.
    if (xdgDataHome && xdgDataHome[0] == '/')
        return (fs::path(xdgDataHome) / "zentrel").lexically_normal().string();
    if (home && home[0] == '/')
        return (fs::path(home) / ".local/share/zentrel").lexically_normal().string();
    return std::string();
}
