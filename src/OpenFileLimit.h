#pragma once

// Raises the soft limit on open files to the hard limit: every data port holds
// descriptors, and a large grid needs more than the usual 1 024.
void raiseOpenFileLimit();
