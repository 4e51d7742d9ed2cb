// Lock annotations for clang's -Wthread-safety, and a mutex that carries
// them.
//
// The standard library's std::mutex and std::lock_guard are not annotated
// in libstdc++, so the analysis cannot see them acquire anything. jet::Mutex
// and jet::MutexLock are the same two things with the annotations on: a
// member marked MDBCARE_GUARDED_BY(mu_) may then only be touched while mu_
// is held, and a function marked MDBCARE_REQUIRES(mu_) only called so.
// Other compilers ignore the annotations.
#pragma once

#include <mutex>

#if defined(__clang__)
#define MDBCARE_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define MDBCARE_THREAD_ANNOTATION(x)
#endif

#define MDBCARE_CAPABILITY(name) MDBCARE_THREAD_ANNOTATION(capability(name))
#define MDBCARE_SCOPED_CAPABILITY MDBCARE_THREAD_ANNOTATION(scoped_lockable)
#define MDBCARE_GUARDED_BY(mu) MDBCARE_THREAD_ANNOTATION(guarded_by(mu))
#define MDBCARE_PT_GUARDED_BY(mu) MDBCARE_THREAD_ANNOTATION(pt_guarded_by(mu))
#define MDBCARE_REQUIRES(...) MDBCARE_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define MDBCARE_ACQUIRE(...) MDBCARE_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define MDBCARE_RELEASE(...) MDBCARE_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define MDBCARE_EXCLUDES(...) MDBCARE_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

namespace jet {

// A std::mutex the analysis knows as a capability.
class MDBCARE_CAPABILITY("mutex") Mutex {
 public:
  void Lock() MDBCARE_ACQUIRE() { mu_.lock(); }
  void Unlock() MDBCARE_RELEASE() { mu_.unlock(); }

 private:
  std::mutex mu_;
};

// Holds a Mutex for its scope, like std::lock_guard.
class MDBCARE_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) MDBCARE_ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() MDBCARE_RELEASE() { mu_.Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

}  // namespace jet
