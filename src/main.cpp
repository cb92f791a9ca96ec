#include "OpenFileLimit.h"
#include "ofApp.h"
#include "ofAppRunner.h"

int main()
{
    raiseOpenFileLimit();
    ofSetupOpenGL(1024, 768, OF_WINDOW);
    ofHideConsoleWindow();
    ofSetWindowTitle("zentrel");
    ofRunApp(new ofApp());
    return 0;
}
