// Record selection shared by the dump tools.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "DumpRecord.h"
#include "OscPattern.h"

namespace zentrel::dump {

struct Filter {
    std::vector<uint32_t> ports;                    // empty: every port
    std::vector<oscwire::AddressPattern> patterns;  // empty: every address; else any match

    bool acceptsPort(uint32_t port) const
    {
        return ports.empty() || std::find(ports.begin(), ports.end(), port) != ports.end();
    }
    bool acceptsAddress(std::string_view address) const
    {
        if (patterns.empty())
            return true;
        for (const auto& p : patterns)
            if (p.matches(address))
                return true;
        return false;
    }
    bool accepts(const Record& r) const { return acceptsPort(r.port) && acceptsAddress(r.address); }
};

}  // namespace zentrel::dump
