#include "ofApp.h"
#include "ofAppRunner.h"

int main()
{
    ofSetupOpenGL(1024, 768, OF_WINDOW);
    ofHideConsoleWindow();
    ofSetWindowTitle("zentrel");
    return ofRunApp(new ofApp());
}
