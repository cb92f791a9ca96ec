// Tells raw captures (.pcap, by magic number) from dump files, also on standard input,
// pipes and FIFOs, which can be read only once.
#pragma once

#include <cstdio>
#include <string>

namespace zentrel::dump {
class Reader;
}

namespace zentrel::cli {

// True when the file at path, or standard input for "-", is a pcap or pcapng capture.
// A file that is not a regular one is opened once here and its first bytes are read; they
// go on to whichever reader comes next (openCapture or openDump), ahead of the rest.
bool isCaptureFile(const std::string& path);

// True when path is a stream read once (standard input, a pipe, a FIFO) that isCaptureFile
// has opened: it is not to be opened again by path.
bool readOnce(const std::string& path);

// Opens a dump for reader, with the bytes already looked at. A stream is opened once only.
bool openDump(dump::Reader& reader, const std::string& path, std::string& error);

// Opens a capture for RawCaptureReader::open(FILE*), with the bytes already looked at.
// A stream that is not a regular file is opened once only. nullptr with errno set on failure.
std::FILE* openCapture(const std::string& path);

}  // namespace zentrel::cli
