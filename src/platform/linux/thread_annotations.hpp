#pragma once
// Mutexes that clang's thread-safety analysis can follow, and the macros that
// mark what they guard. libstdc++'s own mutexes carry no annotations, so a
// field marked `QUORVEL_GUARDED_BY` a `std::mutex` would never be checked:
// the wrappers here are the same mutexes, declared as capabilities, with
// scoped locks that the analysis sees taken and let go. With clang and
// `-Wthread-safety` a guarded field touched without its lock fails the
// build; with any other compiler the macros are empty.

#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define QUORVEL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QUORVEL_THREAD_ANNOTATION(x)
#endif

#define QUORVEL_CAPABILITY(x) QUORVEL_THREAD_ANNOTATION(capability(x))
#define QUORVEL_SCOPED_CAPABILITY QUORVEL_THREAD_ANNOTATION(scoped_lockable)
#define QUORVEL_GUARDED_BY(x) QUORVEL_THREAD_ANNOTATION(guarded_by(x))
#define QUORVEL_PT_GUARDED_BY(x) QUORVEL_THREAD_ANNOTATION(pt_guarded_by(x))
#define QUORVEL_REQUIRES(...) QUORVEL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define QUORVEL_REQUIRES_SHARED(...) QUORVEL_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define QUORVEL_ACQUIRE(...) QUORVEL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define QUORVEL_ACQUIRE_SHARED(...) QUORVEL_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define QUORVEL_RELEASE(...) QUORVEL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define QUORVEL_RELEASE_SHARED(...) QUORVEL_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define QUORVEL_RELEASE_GENERIC(...) QUORVEL_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define QUORVEL_EXCLUDES(...) QUORVEL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define QUORVEL_NO_THREAD_SAFETY_ANALYSIS QUORVEL_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace quorvel {

// A `std::mutex` the analysis knows.
class QUORVEL_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() QUORVEL_ACQUIRE() { mutex_.lock(); }
  void unlock() QUORVEL_RELEASE() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

// A `std::shared_mutex` the analysis knows: many readers or one writer.
class QUORVEL_CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() QUORVEL_ACQUIRE() { mutex_.lock(); }
  void unlock() QUORVEL_RELEASE() { mutex_.unlock(); }
  void lock_shared() QUORVEL_ACQUIRE_SHARED() { mutex_.lock_shared(); }
  void unlock_shared() QUORVEL_RELEASE_SHARED() { mutex_.unlock_shared(); }

 private:
  std::shared_mutex mutex_;
};

// Holds a `Mutex` for its scope.
class QUORVEL_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) QUORVEL_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() QUORVEL_RELEASE() { mutex_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

// Holds a `SharedMutex` exclusively for its scope.
class QUORVEL_SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mutex) QUORVEL_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~WriterLock() QUORVEL_RELEASE() { mutex_.unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mutex_;
};

// Holds a `SharedMutex` shared for its scope.
class QUORVEL_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mutex) QUORVEL_ACQUIRE_SHARED(mutex) : mutex_(mutex) { mutex_.lock_shared(); }
  ~ReaderLock() QUORVEL_RELEASE() { mutex_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mutex_;
};

}  // namespace quorvel
