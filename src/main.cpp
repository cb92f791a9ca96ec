#include "CommandLine.h"
#include "OpenFileLimit.h"
#include "ofApp.h"
#include "ofAppRunner.h"

int main(int argc, char** argv)
{
    // --help, --version and a wrong command line end here, before any port or file is touched.
    CommandLine line;
    if (int status = applyCommandLine(argc, argv, &line); status >= 0)
        return status;

    raiseOpenFileLimit();
    ofSetupOpenGL(1024, 768, OF_WINDOW);
    ofHideConsoleWindow();
    ofSetWindowTitle("zentrel");
    ofApp* app = new ofApp();
    app->rawForced = line.raw;
    app->bufferLimit = line.bufferLimit;
    return ofRunApp(app);
}
