/*
 * Provides time helpers and turns file names into paths under a data folder. The folder is the
 * override, if one is set, or else "data/" beside the executable, looked up on each call. Path
 * results are normalised by text alone, so symbolic links are not resolved and files need not
 * exist.
 */
#include "ofUtils.h"

#include <chrono>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <thread>

namespace fs = std::filesystem;

namespace {
// Taken during static initialisation, before main and before any setup.
const std::chrono::steady_clock::time_point startTime = std::chrono::steady_clock::now();

// Guards dataRootOverride, which is stored in ofFolderPath's form; empty means no override.
std::mutex rootMutex;
std::string dataRootOverride;

std::tm localNow()
{
    std::time_t now = std::time(nullptr);
    std::tm parts{};
    // Fills the caller's own struct, where localtime would share one static buffer between
    // threads.
    localtime_r(&now, &parts);
    return parts;
}

std::string withSlash(std::string path)
{
    if (path.empty() || path.back() != '/')
        path += '/';
    return path;
}
}  // namespace

std::uint64_t ofGetElapsedTimeMillis()
{
    auto elapsed = std::chrono::steady_clock::now() - startTime;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

ofLocalTime ofGetLocalTime()
{
    std::tm t = localNow();
    // tm counts years from 1900 and months from 0: 124 and 0 become 2024 and 1.
    return {t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec};
}

void ofSleepMillis(int millis)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(millis));
}

std::string ofGetExecutableDir()
{
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec)
        return withSlash(fs::current_path(ec).string());
    return withSlash(exe.parent_path().string());
}

void ofSetDataPathRoot(const std::string& root)
{
    std::lock_guard<std::mutex> guard(rootMutex);
    dataRootOverride = root.empty() ? std::string() : ofFolderPath(root);
}

std::string ofGetDataPathRoot()
{
    {
        std::lock_guard<std::mutex> guard(rootMutex);
        if (!dataRootOverride.empty())
            return dataRootOverride;
    }
    return ofGetExecutableDir() + "data/";
}

std::string ofFolderPath(const std::string& folder)
{
    return withSlash(fs::absolute(folder.empty() ? fs::path(".") : fs::path(folder)).lexically_normal().string());
}

std::string ofToDataPath(const std::string& path, bool absolute)
{
    return ofToFolderPath(ofGetDataPathRoot(), path, absolute);
}

std::string ofToFolderPath(const std::string& folder, const std::string& path, bool absolute)
{
    // An absolute path ignores folder.
    fs::path full = fs::path(path).is_absolute() ? fs::path(path) : fs::path(folder) / path;
    full = full.lexically_normal();
    if (absolute)
        return full.string();
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec)
        return full.string();
    // With "/srv/data/b.xml" and working directory "/srv/app" this gives "../data/b.xml"; an empty
    // result means no relative form exists, so the full path is returned.
    fs::path relative = full.lexically_relative(cwd);
    return relative.empty() ? full.string() : relative.string();
}
