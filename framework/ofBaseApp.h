#pragma once
// Application base: the runner calls setup once, then update and draw every
// frame, then exit once. All callbacks run on the main thread.

class ofBaseSoundInput {
public:
    virtual ~ofBaseSoundInput() = default;
};

class ofBaseSoundOutput {
public:
    virtual ~ofBaseSoundOutput() = default;
};

class ofBaseApp : public ofBaseSoundInput, public ofBaseSoundOutput {
public:
    ~ofBaseApp() override = default;

    virtual void setup() {}
    virtual void update() {}
    virtual void draw() {}
    virtual void exit() {}

    virtual void keyPressed(int /*key*/) {}
    virtual void keyReleased(int /*key*/) {}
    virtual void windowResized(int /*w*/, int /*h*/) {}
};
