#pragma once
// A mutex that spins a little before it sleeps (glibc's adaptive kind; a plain one elsewhere). For a lock
// held a few hundred nanoseconds at a time by many threads on few CPUs, most waits then end without a
// sleep, so the unlock has nobody to wake. BasicLockable: std::lock_guard, std::unique_lock and
// std::condition_variable_any take it.

#include <pthread.h>

class AdaptiveMutex {
public:
    AdaptiveMutex()
    {
        pthread_mutexattr_t attributes;
        pthread_mutexattr_init(&attributes);
#if defined(__GLIBC__)
        pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP);
#endif
        pthread_mutex_init(&handle, &attributes);
        pthread_mutexattr_destroy(&attributes);
    }
    ~AdaptiveMutex()
    {
        pthread_mutex_destroy(&handle);
    }
    AdaptiveMutex(const AdaptiveMutex&) = delete;
    AdaptiveMutex& operator=(const AdaptiveMutex&) = delete;

    void lock()
    {
        pthread_mutex_lock(&handle);
    }
    void unlock()
    {
        pthread_mutex_unlock(&handle);
    }
    bool try_lock()
    {
        return pthread_mutex_trylock(&handle) == 0;
    }

private:
    pthread_mutex_t handle;
};
