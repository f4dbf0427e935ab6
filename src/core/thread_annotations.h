#pragma once
// Clang's thread-safety attributes under short names, prefixed PW_ so that no
// library header defining the same common names can collide with them. With clang and
// -Wthread-safety the compiler holds every access to a PW_GUARDED_BY member and every
// call of a PW_REQUIRES function to the lock it names; with other compilers the
// attributes vanish. Use them with the annotated types of core/mutex.h (the standard
// library's mutexes and guards carry no annotations in libstdc++).
//
//   class Counter {
//    public:
//     void Add() PW_EXCLUDES(mu_) { core::LockGuard l(mu_); ++n_; }
//    private:
//     void AddLocked() PW_REQUIRES(mu_) { ++n_; }
//     core::Mutex mu_;
//     int n_ PW_GUARDED_BY(mu_) = 0;
//   };

#if defined(__clang__)
#define PW_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define PW_THREAD_ANNOTATION(x)
#endif

#define PW_CAPABILITY(x) PW_THREAD_ANNOTATION(capability(x))
#define PW_SCOPED_CAPABILITY PW_THREAD_ANNOTATION(scoped_lockable)
#define PW_GUARDED_BY(x) PW_THREAD_ANNOTATION(guarded_by(x))
#define PW_PT_GUARDED_BY(x) PW_THREAD_ANNOTATION(pt_guarded_by(x))
#define PW_ACQUIRED_BEFORE(...) PW_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define PW_ACQUIRED_AFTER(...) PW_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define PW_REQUIRES(...) PW_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define PW_REQUIRES_SHARED(...) PW_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define PW_ACQUIRE(...) PW_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define PW_ACQUIRE_SHARED(...) PW_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define PW_RELEASE(...) PW_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define PW_RELEASE_SHARED(...) PW_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define PW_RELEASE_GENERIC(...) PW_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define PW_TRY_ACQUIRE(...) PW_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define PW_EXCLUDES(...) PW_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define PW_ASSERT_CAPABILITY(x) PW_THREAD_ANNOTATION(assert_capability(x))
#define PW_RETURN_CAPABILITY(x) PW_THREAD_ANNOTATION(lock_returned(x))
#define PW_NO_THREAD_SAFETY_ANALYSIS PW_THREAD_ANNOTATION(no_thread_safety_analysis)
