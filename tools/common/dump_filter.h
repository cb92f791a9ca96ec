// Record selection shared by the dump tools.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "DumpRecord.h"
#include "OscAddressPattern.h"

namespace zentrel::dump {

struct Filter {
    std::vector<uint32_t> ports;        // empty: every port
    std::vector<std::string> patterns;  // empty: every address; else any match

    bool accepts(const Record& r) const
    {
        if (!ports.empty() && std::find(ports.begin(), ports.end(), r.port) == ports.end())
            return false;
        if (patterns.empty())
            return true;
        for (const auto& p : patterns)
            if (ofxOsc::matchAddress(p, r.address))
                return true;
        return false;
    }
};

}  // namespace zentrel::dump
