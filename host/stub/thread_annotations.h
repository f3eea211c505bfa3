// Clang thread-safety annotations for the host stand-in, and a mutex that carries them
// (LevelDB's habit); under GCC the annotations are empty and only document the guards.
#pragma once

#include <mutex>

#if defined(__clang__)
#define KIV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KIV_THREAD_ANNOTATION(x)
#endif

#define KIV_CAPABILITY(x) KIV_THREAD_ANNOTATION(capability(x))
#define KIV_SCOPED_CAPABILITY KIV_THREAD_ANNOTATION(scoped_lockable)
#define KIV_GUARDED_BY(x) KIV_THREAD_ANNOTATION(guarded_by(x))
#define KIV_ACQUIRE(...) KIV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define KIV_RELEASE(...) KIV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define KIV_EXCLUDES(...) KIV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

namespace kiv_stub {

class KIV_CAPABILITY("mutex") Mutex {
public:
    void lock() KIV_ACQUIRE() { mu_.lock(); }
    void unlock() KIV_RELEASE() { mu_.unlock(); }

private:
    std::mutex mu_;
};

class KIV_SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex &mu) KIV_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
    ~MutexLock() KIV_RELEASE() { mu_.unlock(); }
    MutexLock(const MutexLock &) = delete;
    MutexLock &operator=(const MutexLock &) = delete;

private:
    Mutex &mu_;
};

}  // namespace kiv_stub
