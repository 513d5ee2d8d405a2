#pragma once

// What a lock guards, in a form Clang's thread-safety analysis checks
// (-Wthread-safety, an error in the test build); empty for other compilers.
//
//   class Offer {
//       base::Mutex mutex_;
//       std::vector<int> formats_ GUARDED_BY(mutex_);
//       void addLocked(int f) REQUIRES(mutex_) { formats_.push_back(f); }
//   public:
//       void add(int f) { base::MutexLock lock(mutex_); addLocked(f); }
//   };
//
// Threading rule: a condition variable waits through MutexLock::wait*, so the
// analysis sees the lock held around the wait; a predicate that reads guarded
// members starts with `mutex_.assertHeld()` (it runs under the lock, but
// inside the standard library where the analysis cannot follow it).

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define QUILLON_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define QUILLON_THREAD_ATTRIBUTE(x)
#endif

#define CAPABILITY(x) QUILLON_THREAD_ATTRIBUTE(capability(x))
#define SCOPED_CAPABILITY QUILLON_THREAD_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(x) QUILLON_THREAD_ATTRIBUTE(guarded_by(x))
#define PT_GUARDED_BY(x) QUILLON_THREAD_ATTRIBUTE(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) QUILLON_THREAD_ATTRIBUTE(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) QUILLON_THREAD_ATTRIBUTE(acquired_after(__VA_ARGS__))
#define REQUIRES(...) QUILLON_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) QUILLON_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) QUILLON_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) QUILLON_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) QUILLON_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) QUILLON_THREAD_ATTRIBUTE(assert_capability(x))
#define RETURN_CAPABILITY(x) QUILLON_THREAD_ATTRIBUTE(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS QUILLON_THREAD_ATTRIBUTE(no_thread_safety_analysis)

namespace base {

// std::mutex with the capability the analysis tracks.
class CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex &) = delete;
    Mutex &operator=(const Mutex &) = delete;

    void lock() ACQUIRE() { mutex_.lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }
    // Tells the analysis the caller holds the lock (a wait's predicate).
    void assertHeld() const ASSERT_CAPABILITY(this) {}

private:
    friend class MutexLock;
    std::mutex mutex_;
};

// Holds a Mutex for its scope; waits on condition variables with it.
class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex &mutex) ACQUIRE(mutex) : lock_(mutex.mutex_) {}
    ~MutexLock() RELEASE() {}
    MutexLock(const MutexLock &) = delete;
    MutexLock &operator=(const MutexLock &) = delete;

    // For a stretch that must run without the lock (a callback); the scope
    // still ends unlocked whichever way it leaves.
    void unlock() RELEASE() { lock_.unlock(); }
    void lock() ACQUIRE() { lock_.lock(); }

    void wait(std::condition_variable &cv) { cv.wait(lock_); }
    template <class Predicate> void wait(std::condition_variable &cv, Predicate predicate) {
        cv.wait(lock_, predicate);
    }
    template <class Rep, class Period, class Predicate>
    bool waitFor(std::condition_variable &cv, const std::chrono::duration<Rep, Period> &timeout, Predicate predicate) {
        return cv.wait_for(lock_, timeout, predicate);
    }
    template <class Clock, class Duration, class Predicate>
    bool waitUntil(std::condition_variable &cv, const std::chrono::time_point<Clock, Duration> &due,
                   Predicate predicate) {
        return cv.wait_until(lock_, due, predicate);
    }

private:
    std::unique_lock<std::mutex> lock_;
};

// std::recursive_mutex with the capability the analysis tracks, for a lock
// that a thread may take again through a callback the analysis cannot follow.
class CAPABILITY("mutex") RecursiveMutex {
public:
    RecursiveMutex() = default;
    RecursiveMutex(const RecursiveMutex &) = delete;
    RecursiveMutex &operator=(const RecursiveMutex &) = delete;

    void lock() ACQUIRE() { mutex_.lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }
    void assertHeld() const ASSERT_CAPABILITY(this) {}

private:
    std::recursive_mutex mutex_;
};

class SCOPED_CAPABILITY RecursiveMutexLock {
public:
    explicit RecursiveMutexLock(RecursiveMutex &mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~RecursiveMutexLock() RELEASE() { mutex_.unlock(); }
    RecursiveMutexLock(const RecursiveMutexLock &) = delete;
    RecursiveMutexLock &operator=(const RecursiveMutexLock &) = delete;

private:
    RecursiveMutex &mutex_;
};

} // namespace base
