#include "ofAppRunner.h"

#include "ofGraphics.h"
#include "ofLog.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <thread>

namespace {

constexpr int framesPerSecond = 60;

struct RunnerState {
    GLFWwindow* window = nullptr;
    int width = 1024;
    int height = 768;
    std::uint64_t frameNum = 0;
    std::string title = "zentrel";
    std::string glfwError;
    int exitStatus = 0;
};

RunnerState state;
std::atomic<bool> closeRequested{false};

constexpr int maxWindowSide = 16384;

void onGlfwError(int /*code*/, const char* description)
{
    state.glfwError = description ? description : "unknown error";
}

static_assert(std::atomic<bool>::is_always_lock_free, "closeRequested is set from a signal handler");

// Whichever thread the kernel picks for the signal, the flag is the process's: the frame loop sees it.
void onSignal(int /*signo*/)
{
    closeRequested = true;
}

void onKey(GLFWwindow* /*window*/, int key, int /*scancode*/, int action, int /*mods*/)
{
    if (key == GLFW_KEY_ESCAPE && action == GLFW_PRESS)
        closeRequested = true;
}

void onWindowClose(GLFWwindow* /*window*/)
{
    closeRequested = true;
}

int clampSide(int side)
{
    return std::clamp(side, 1, maxWindowSide);
}

// Waits, briefly and boundedly, until the window system has applied a resize.
void settleWindowSize(int width, int height)
{
    for (int i = 0; i < 50; ++i) {
        int w = 0, h = 0;
        glfwGetWindowSize(state.window, &w, &h);
        if (w == width && h == height)
            return;
        glfwPollEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

}  // namespace

void ofInstallCloseSignals()
{
    static bool installed = false;
    if (installed)
        return;
    installed = true;

    struct sigaction action { };
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // A hang-up (the terminal or the ssh connection gone) ends the run the same way; started under
    // nohup, which ignores it, the program keeps running as asked.
    struct sigaction inherited { };
    if (sigaction(SIGHUP, nullptr, &inherited) != 0 || inherited.sa_handler != SIG_IGN)
        sigaction(SIGHUP, &action, nullptr);
    // The user signals have no use here and must not end a recording.
    std::signal(SIGUSR1, SIG_IGN);
    std::signal(SIGUSR2, SIG_IGN);
    // A standard output whose reader has gone must not end the process: writes then fail with EPIPE.
    std::signal(SIGPIPE, SIG_IGN);

    // A mask inherited from the parent would hold the ending signals back in every thread.
    sigset_t ending;
    sigemptyset(&ending);
    for (int signo : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&ending, signo);
    pthread_sigmask(SIG_UNBLOCK, &ending, nullptr);
}

void ofSetupOpenGL(int width, int height, int windowMode)
{
    state.width = clampSide(width);
    state.height = clampSide(height);

    glfwSetErrorCallback(onGlfwError);
    if (!glfwInit()) {
        ofStderrLine("no display (" + state.glfwError + "): running without a window");
        return;
    }
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 2);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 1);
    GLFWmonitor* monitor = windowMode == OF_FULLSCREEN ? glfwGetPrimaryMonitor() : nullptr;
    state.window = glfwCreateWindow(state.width, state.height, state.title.c_str(), monitor, nullptr);
    if (!state.window) {
        ofStderrLine("no window could be created (" + state.glfwError + "): running without a window");
        glfwTerminate();
        return;
    }
    glfwMakeContextCurrent(state.window);
    glfwSwapInterval(0);
    glfwSetKeyCallback(state.window, onKey);
    glfwSetWindowCloseCallback(state.window, onWindowClose);
    ofEnableGraphics(true);
}

int ofRunApp(ofBaseApp* appPointer)
{
    std::unique_ptr<ofBaseApp> app(appPointer);
    if (!app)
        return 1;

    // A close request during setup (a signal, once ofInstallCloseSignals was called) ends the run after it.
    app->setup();

    using clock = std::chrono::steady_clock;
    auto nextFrame = clock::now();
    bool exited = false;
    while (true) {
        if (closeRequested) {
            if (!exited) {
                exited = true;
                app->exit();
            }
            break;
        }
        if (state.window && state.frameNum == 0)
            glfwShowWindow(state.window);

        app->update();
        if (state.window) {
            int fbWidth = 0, fbHeight = 0;
            glfwGetFramebufferSize(state.window, &fbWidth, &fbHeight);
            ofSetupScreen(fbWidth, fbHeight);
        }
        app->draw();
        if (state.window) {
            glfwSwapBuffers(state.window);
            glfwPollEvents();
        }
        ++state.frameNum;

        // Close requests (window, Escape, signals) end the app here, once.
        if (closeRequested && !exited) {
            exited = true;
            app->exit();
        }

        auto period = std::chrono::microseconds(1000000 / framesPerSecond);
        nextFrame += period;
        auto now = clock::now();
        if (nextFrame < now - period)
            nextFrame = now;
        else
            std::this_thread::sleep_until(nextFrame);
    }

    if (state.window) {
        ofEnableGraphics(false);
        glfwDestroyWindow(state.window);
        state.window = nullptr;
        glfwTerminate();
    }
    app.reset();
    return state.exitStatus;
}

void ofSetExitStatus(int status)
{
    state.exitStatus = status;
}

void ofExit(int status)
{
    state.exitStatus = status;
    closeRequested = true;
}

void ofSetWindowShape(int width, int height)
{
    state.width = clampSide(width);
    state.height = clampSide(height);
    if (state.window) {
        glfwSetWindowSize(state.window, state.width, state.height);
        settleWindowSize(state.width, state.height);
    }
}

void ofSetWindowTitle(const std::string& title)
{
    state.title = title;
    if (state.window)
        glfwSetWindowTitle(state.window, title.c_str());
}

int ofGetWidth()
{
    if (state.window)
        glfwGetWindowSize(state.window, &state.width, &state.height);
    return state.width;
}

int ofGetHeight()
{
    if (state.window)
        glfwGetWindowSize(state.window, &state.width, &state.height);
    return state.height;
}

void ofHideConsoleWindow() { }
