// zentrel-cat --help, but for SYNOPSIS and OPTIONS, which come from the option table.
#pragma once

namespace zentrel::cat {

extern const char helpName[];         // NAME, then a blank line
extern const char helpDescription[];  // DESCRIPTION, then a blank line
extern const char helpEnd[];          // EXIT STATUS, EXAMPLES

}  // namespace zentrel::cat
