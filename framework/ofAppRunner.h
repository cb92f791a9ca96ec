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

// Makes SIGINT, SIGTERM and SIGHUP (unless inherited ignored, as under nohup) close requests, like
// Escape or the close button, and ignores SIGUSR1, SIGUSR2 and SIGPIPE; unblocks the ending signals.
// Once, on the main thread, before anything is bound or opened and before any thread starts, so that
// every thread inherits it; a second call does nothing. Neither ofSetupOpenGL nor ofRunApp calls it.
void ofInstallCloseSignals();

// Creates the hidden window with an OpenGL 2.1 context, or falls back to running without one.
void ofSetupOpenGL(int width, int height, int windowMode);
// Takes ownership of app: setup, frames until a close request, exit once, then deletes it.
// Returns the status set by ofSetExitStatus (0 unless set).
int ofRunApp(ofBaseApp* app);
// The process exit status ofRunApp returns; main thread.
void ofSetExitStatus(int status);
// Ends the run with status, as a close request does once the current call returns:
// exit() still runs, and no frame follows. Main thread.
void ofExit(int status);

// Client area size in pixels, applied at once.
void ofSetWindowShape(int width, int height);
void ofSetWindowTitle(const std::string& title);
int ofGetWidth();
int ofGetHeight();

// Hides the console window where the platform has one; nothing to do here.
void ofHideConsoleWindow();
