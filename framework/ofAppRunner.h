#pragma once
// The runner: one window (or none, on a machine without a display) and the
// frame loop that drives an ofBaseApp on the main thread.
// Errors in framework/: nothing throws to the caller; what cannot be done is
// logged through ofLog and worked around (no window: run headless), and the
// few calls that can fail return bool (ofWriteLine).

#include "ofBaseApp.h"

#include <cstdint>
#include <string>

enum ofWindowMode { OF_WINDOW = 0, OF_FULLSCREEN = 1 };

// Creates the hidden window with an OpenGL 2.1 context, or falls back to running without one.
void ofSetupOpenGL(int width, int height, int windowMode);
// Takes ownership of app: setup, frames until a close request, exit once, then deletes it.
// Returns the status set by ofSetExitStatus (0 unless set).
int ofRunApp(ofBaseApp* app);
// The process exit status ofRunApp returns; main thread.
void ofSetExitStatus(int status);
// Sets the exit status and ends the app once the current callback returns, as a close
// request does: exit runs once, no further frame. Main thread.
void ofExit(int status);

// Client area size in pixels, applied at once.
void ofSetWindowShape(int width, int height);
void ofSetWindowTitle(const std::string& title);
int ofGetWidth();
int ofGetHeight();

// Hides the console window where the platform has one; nothing to do here.
void ofHideConsoleWindow();
