/*
 * Owns at most one pthread, with started telling whether handle holds a thread still to be joined
 * or detached. start() passes a heap copy of the body to runBody, and join() or detach() frees the
 * handle for another start. A separate helper raises the calling thread's priority.
 */
#include "ofThreadHandle.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

namespace {
void* runBody(void* argument)
{
    // Takes over the pointer start() releases, so the body is destroyed when the thread ends, even
    // after a detach.
    std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(argument));
    (*body)();
    return nullptr;
}
}  // namespace

ofThreadHandle::~ofThreadHandle()
{
    detach();
}

bool ofThreadHandle::start(std::function<void()> body, std::string& error, std::size_t stackSize)
{
    error.clear();
    if (started) {
        error = "already running";
        return false;
    }
    // The thread owns its copy of body: it may outlive a detached handle.
    std::unique_ptr<std::function<void()>> owned(new (std::nothrow) std::function<void()>(std::move(body)));
    if (!owned) {
        error = std::strerror(ENOMEM);
        return false;
    }
    pthread_attr_t attributes;
    int err = pthread_attr_init(&attributes);
    if (err == 0) {
        err = pthread_attr_setstacksize(&attributes, stackSize);
        if (err == 0)
            err = pthread_create(&handle, &attributes, runBody, owned.get());
        pthread_attr_destroy(&attributes);
    }
    // The pthread calls return their error number instead of setting errno; owned still holds the
    // body here and frees it.
    if (err != 0) {
        error = std::strerror(err);
        return false;
    }
    // From here runBody owns the body; keeping it would delete it twice.
    owned.release();
    started = true;
    return true;
}

void ofThreadHandle::join()
{
    if (!started || isCurrent())
        return;
    pthread_join(handle, nullptr);
    started = false;
}

void ofThreadHandle::detach()
{
    if (!started)
        return;
    pthread_detach(handle);
    started = false;
}

bool ofThreadHandle::isCurrent() const
{
    return started && pthread_equal(handle, pthread_self()) != 0;
}

bool raiseCurrentThreadPriority()
{
    // On Linux the nice value is per thread: PRIO_PROCESS with a thread id sets that thread's alone.
    const auto self = static_cast<id_t>(::syscall(SYS_gettid));
    // -1 is also a valid nice value, so only errno, cleared first, tells a failure apart.
    errno = 0;
    const int current = ::getpriority(PRIO_PROCESS, self);
    if (current == -1 && errno != 0)
        return false;
    // Nice 0 becomes -10; -15 would give -25 and is held at -20.
    return ::setpriority(PRIO_PROCESS, self, std::max(-20, current - 10)) == 0;
}
