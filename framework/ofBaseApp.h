#pragma once
// Application base: the runner calls setup once, then update and draw every
// frame, then exit once. All callbacks run on the main thread.

class ofBaseApp {
public:
    virtual ~ofBaseApp() = default;

    virtual void setup() { }
    virtual void update() { }
    virtual void draw() { }
    virtual void exit() { }
};
