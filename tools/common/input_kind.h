// Tells raw captures (.pcap, by magic number) from dump files, also on standard input,
// pipes and FIFOs, which can be read only once.
#pragma once

#include <cstdio>
#include <string>

namespace zentrel::cli {

// True when the file at path, or standard input for "-", is a pcap or pcapng capture.
// A file that is not a regular one is opened once here and its first bytes are read; they
// go on to whichever reader comes next (openCapture, or the dump reader through dumpPath).
bool isCaptureFile(const std::string& path);

// The path for the dump reader to open: path itself, or for standard input, a pipe or a FIFO
// whose first bytes were read here, "/dev/fd/N" of a pipe that yields the whole stream.
std::string dumpPath(const std::string& path);

// Opens a capture for RawCaptureReader::open(FILE*), with the bytes already looked at.
// A stream that is not a regular file is opened once only. nullptr with errno set on failure.
std::FILE* openCapture(const std::string& path);

}  // namespace zentrel::cli
