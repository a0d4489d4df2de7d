// Mutexes that clang's thread-safety analysis understands: members say which
// mutex guards them (GUARDED_BY), functions which they need (REQUIRES) or
// must not hold (EXCLUDES), and the clang build (-Wthread-safety) checks
// every access. Under g++ the annotations are empty. Thin wrappers over the
// standard mutexes; thread-safe as those are.
#pragma once

#include <mutex>
#include <shared_mutex>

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

}  // namespace orvanta
