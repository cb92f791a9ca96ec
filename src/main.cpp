#include "CommandLine.h"
#include "OpenFileLimit.h"
#include "ofApp.h"
#include "ofAppRunner.h"

#include <malloc.h>

#include <chrono>

int main(int argc, char** argv)
{
    // Each malloc arena beyond the first reserves 64 MiB of address space, and glibc makes up
    // to eight per CPU for the receive threads; they allocate little, one more arena is plenty.
    mallopt(M_ARENA_MAX, 2);
    // Record buffers and raw batches above this size are mapped on their own and go back to the
    // system when freed. Left to glibc, the threshold rises after the first such free, and the
    // storage a burst leaves behind stays resident outside what the buffer limit counts.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);

    // --help, --version and a wrong command line end here, before any port or file is touched.
    CommandLine line;
    if (int status = applyCommandLine(argc, argv, &line); status >= 0)
        return status;

    // Before anything is bound or opened and before any thread starts: every thread inherits it.
    ofInstallCloseSignals();
    raiseOpenFileLimit();
    ofSetupOpenGL(1024, 768, OF_WINDOW);
    ofHideConsoleWindow();
    ofSetWindowTitle("zentrel");
    ofApp* app = new ofApp();
    app->dataFolder = line.dataRoot;
    app->rawForced = line.raw;
    app->tcpForced = line.tcp;
    app->bufferLimit = line.bufferLimit;
    app->rotationLimits.bytes = line.rotateSize;
    app->rotationLimits.period = std::chrono::seconds(line.rotateSeconds);
    app->print = line.print;
    app->portList = line.ports;
    app->controlForced = line.controlPort;
    app->bindAddress = line.bindAddress;
    app->prerollForced = line.prerollMillis;
    app->controlFrom = line.controlFrom;
    app->controlFromForced = !line.controlFrom.empty();
    app->filters = line.filters;
    app->forwards = line.forwards;
    app->ipv6Forced = line.ipv6;
    app->multicastGroupTexts = line.multicast;
    app->multicastInterfaceText = line.multicastInterface;
    return ofRunApp(app);
}
