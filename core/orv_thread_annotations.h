// Clang thread-safety attributes; empty on compilers without the analysis.
#pragma once

#if defined(__clang__)
#define ORV_TSA(x) __attribute__((x))
#else
#define ORV_TSA(x)
#endif

#define ORV_CAPABILITY(x) ORV_TSA(capability(x))
#define ORV_SCOPED_CAPABILITY ORV_TSA(scoped_lockable)
#define ORV_GUARDED_BY(x) ORV_TSA(guarded_by(x))
// Protects what the pointer points to, not the pointer itself; ORV_GUARDED_BY covers the variable.
#define ORV_PT_GUARDED_BY(x) ORV_TSA(pt_guarded_by(x))
#define ORV_REQUIRES(...) ORV_TSA(requires_capability(__VA_ARGS__))
// The caller must not hold the mutex, the opposite of ORV_REQUIRES; it suits functions that lock
// the mutex themselves.
#define ORV_EXCLUDES(...) ORV_TSA(locks_excluded(__VA_ARGS__))
#define ORV_ACQUIRE(...) ORV_TSA(acquire_capability(__VA_ARGS__))
#define ORV_RELEASE(...) ORV_TSA(release_capability(__VA_ARGS__))
#define ORV_TRY_ACQUIRE(...) ORV_TSA(try_acquire_capability(__VA_ARGS__))
#define ORV_RETURN_CAPABILITY(x) ORV_TSA(lock_returned(x))
#define ORV_NO_THREAD_SAFETY_ANALYSIS ORV_TSA(no_thread_safety_analysis)
