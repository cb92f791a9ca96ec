#include "ofGraphics.h"

// Placeholder until the bitmap font lands.
namespace {
bool enabledFlag = false;
}

void ofEnableGraphics(bool enabled) { enabledFlag = enabled; }
bool ofGraphicsEnabled() { return enabledFlag; }
void ofSetupScreen(int, int) {}
void ofBackground(int, int, int, int) {}
void ofSetColor(int, int, int, int) {}
void ofDrawBitmapString(const std::string&, float, float, float) {}
