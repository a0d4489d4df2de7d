// Mutexes that clang's thread-safety analysis understands: members say which
// mutex guards them (GUARDED_BY), functions which they need (REQUIRES) or
// must not hold (EXCLUDES), and the clang build (-Wthread-safety) checks
// every access. Under g++ the annotations are empty. Thin wrappers over the
// standard mutexes and condition variable; thread-safe as those are.
// The analysis counts a call of a guarded member's method, const or not, as
// a read: a reader lock passes `keys_.erase(it)`; only assignments to the
// member itself need the exclusive lock to compile.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <utility>

#if defined(__clang__)
#define ORVANTA_THREAD_ANNOTATION_(x) __attribute__((x))
#else
#define ORVANTA_THREAD_ANNOTATION_(x)
#endif

#define CAPABILITY(x) ORVANTA_THREAD_ANNOTATION_(capability(x))
#define SCOPED_CAPABILITY ORVANTA_THREAD_ANNOTATION_(scoped_lockable)
#define GUARDED_BY(x) ORVANTA_THREAD_ANNOTATION_(guarded_by(x))
#define PT_GUARDED_BY(x) ORVANTA_THREAD_ANNOTATION_(pt_guarded_by(x))
#define REQUIRES(...) ORVANTA_THREAD_ANNOTATION_(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) ORVANTA_THREAD_ANNOTATION_(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) ORVANTA_THREAD_ANNOTATION_(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) ORVANTA_THREAD_ANNOTATION_(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) ORVANTA_THREAD_ANNOTATION_(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) ORVANTA_THREAD_ANNOTATION_(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) ORVANTA_THREAD_ANNOTATION_(release_generic_capability(__VA_ARGS__))
#define EXCLUDES(...) ORVANTA_THREAD_ANNOTATION_(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS ORVANTA_THREAD_ANNOTATION_(no_thread_safety_analysis)

namespace orvanta {

class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }

 private:
  friend class UniqueLock;
  std::mutex mu_;
};

// A reader-writer mutex: many readers or one writer.
class CAPABILITY("mutex") SharedMutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  void lock_shared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds `mu` exclusively for its scope.
template <class M>
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(M& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  M& mu_;
};

// Holds a SharedMutex as one of its readers for its scope.
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~ReaderLock() RELEASE() { mu_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds a Mutex exclusively like MutexLock, but may let it go and take it
// again within its scope (unlock() before work that must run without it,
// lock() after); the analysis knows which stretches hold it. A CondVar
// waits on it.
class SCOPED_CAPABILITY UniqueLock {
 public:
  explicit UniqueLock(Mutex& mu) ACQUIRE(mu) : mu_(mu), lock_(mu.mu_) {}
  ~UniqueLock() RELEASE() {}  // lets the mutex go if it holds it
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;

  void lock() ACQUIRE() { lock_.lock(); }
  void unlock() RELEASE() { lock_.unlock(); }
  Mutex& mutex() const { return mu_; }

 private:
  friend class CondVar;
  Mutex& mu_;
  std::unique_lock<std::mutex> lock_;
};

// A condition variable for a Mutex held by a UniqueLock (std::condition_variable
// underneath, so a wait or a notification costs what it costs there). A wait
// lets the mutex go while it sleeps and holds it again when it returns, so
// to the analysis the mutex stays held. A predicate that reads guarded
// members says what it needs: `cv.wait(lock, [&]() REQUIRES(mu_) { return ready_; })`.
class CondVar {
 public:
  void wait(UniqueLock& lock) { cv_.wait(lock.lock_); }
  template <class Pred>
  void wait(UniqueLock& lock, Pred pred) {
    cv_.wait(lock.lock_, std::move(pred));
  }
  template <class Clock, class Duration>
  std::cv_status wait_until(UniqueLock& lock, const std::chrono::time_point<Clock, Duration>& deadline) {
    return cv_.wait_until(lock.lock_, deadline);
  }
  template <class Clock, class Duration, class Pred>
  bool wait_until(UniqueLock& lock, const std::chrono::time_point<Clock, Duration>& deadline, Pred pred) {
    return cv_.wait_until(lock.lock_, deadline, std::move(pred));
  }
  template <class Rep, class Period, class Pred>
  bool wait_for(UniqueLock& lock, const std::chrono::duration<Rep, Period>& timeout, Pred pred) {
    return cv_.wait_for(lock.lock_, timeout, std::move(pred));
  }
  void notify_one() noexcept { cv_.notify_one(); }
  void notify_all() noexcept { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace orvanta
