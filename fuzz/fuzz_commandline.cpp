// The recorder's command line: parseCommandLine on an argument list cut from the
// input at NUL bytes. It touches nothing, so it can run over any input; the result
// must be one consistent line (an error only with usageError, in the hint form),
// the same arguments must give the same line, and a port list holds each port once.

#include "CommandLine.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

bool endsWith(const std::string& s, const std::string& end)
{
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

bool same(const CommandLine& a, const CommandLine& b)
{
    auto forwards = [](const CommandLine& line) {
        std::vector<std::string> texts;
        for (const ForwardTarget& target : line.forwards)
            texts.push_back(target.host + ":" + std::to_string(target.port));
        return texts;
    };
    return a.action == b.action && a.dataFolder == b.dataFolder && a.raw == b.raw && a.error == b.error
        && a.ports == b.ports && a.controlPort == b.controlPort && a.bindAddress == b.bindAddress
        && a.filters == b.filters && forwards(a) == forwards(b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > 4096)
        return 0;
    std::vector<std::string> args{"zentrel"};
    std::string field;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            args.push_back(field);
            field.clear();
        } else {
            field += static_cast<char>(data[i]);
        }
    }
    if (size)
        args.push_back(field);
    std::vector<const char*> argv;
    for (const std::string& a : args)
        argv.push_back(a.c_str());
    argv.push_back(nullptr);
    const int argc = static_cast<int>(args.size());

    const CommandLine line = parseCommandLine(argc, argv.data());
    const bool error = line.action == CommandLine::Action::usageError;
    if (error != !line.error.empty())
        std::abort();
    if (error && (line.error.rfind("zentrel: ", 0) != 0 || !endsWith(line.error, "; see 'zentrel --help'")))
        std::abort();
    // The ports of a list: each once, none 0, at most 1000.
    std::vector<bool> seen(65536);
    for (std::uint16_t port : line.ports) {
        if (port == 0 || seen[port])
            std::abort();
        seen[port] = true;
    }
    if (line.ports.size() > 1000 || line.controlPort < 0 || line.controlPort > 65535)
        std::abort();
    if (!same(line, parseCommandLine(argc, argv.data())))
        std::abort();
    return 0;
}
