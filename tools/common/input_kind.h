// Tells raw captures (.pcap, by magic number) from dump files, standard input included.
#pragma once

#include <cstdio>
#include <string>

namespace zentrel::cli {

// True when the file at path, or standard input for "-", is a pcap or pcapng capture.
// Standard input is looked at once: its first bytes are read and put back for whichever
// reader comes next (a pipe is then fed through a second pipe by a thread).
bool isCaptureFile(const std::string& path);

// Opens a capture for RawCaptureReader::open(FILE*): the file, or for "-" standard input
// with the bytes already looked at. nullptr with errno set on failure.
std::FILE* openCapture(const std::string& path);

}  // namespace zentrel::cli
