// zentrel-cat --help.
#pragma once

namespace zentrel::cat {

extern const char catHelp[];

}  // namespace zentrel::cat
