#pragma once
// Clang's thread-safety attributes, so the compiler checks which lock guards which field and
// which functions expect it held (the `dev` and `plain` presets build with -Wthread-safety -Werror). Under
// other compilers they expand to nothing.
//
//   class Table {
//     base::Mutex mutex_;
//     std::map<Id, Entry> entries_ GUARDED_BY(mutex_);
//     void prune() REQUIRES(mutex_);
//   };

#if defined(__clang__)
#define ORV_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define ORV_THREAD_ATTRIBUTE(x)
#endif

#define CAPABILITY(x) ORV_THREAD_ATTRIBUTE(capability(x))
#define SCOPED_CAPABILITY ORV_THREAD_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(x) ORV_THREAD_ATTRIBUTE(guarded_by(x))
#define PT_GUARDED_BY(x) ORV_THREAD_ATTRIBUTE(pt_guarded_by(x))
#define REQUIRES(...) ORV_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) ORV_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) ORV_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) ORV_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) ORV_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define ACQUIRED_BEFORE(...) ORV_THREAD_ATTRIBUTE(acquired_before(__VA_ARGS__))
#define RETURN_CAPABILITY(x) ORV_THREAD_ATTRIBUTE(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS ORV_THREAD_ATTRIBUTE(no_thread_safety_analysis)
