#include "CommandLine.h"
#include "OpenFileLimit.h"
#include "ofApp.h"
#include "ofAppRunner.h"

int main(int argc, char** argv)
{
    // --help, --version and a wrong command line end here, before any port or file is touched.
    if (int status = applyCommandLine(argc, argv); status >= 0)
        return status;

    raiseOpenFileLimit();
    ofSetupOpenGL(1024, 768, OF_WINDOW);
    ofHideConsoleWindow();
    ofSetWindowTitle("zentrel");
    return ofRunApp(new ofApp());
}
