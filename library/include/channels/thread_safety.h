// Annotations for Clang's thread-safety analysis (-Wthread-safety): they name
// a lock as a capability and the data it guards, so that touching guarded
// data without its lock stops the build. Other compilers see nothing.
#pragma once

// NOLINTBEGIN(cppcoreguidelines-macro-usage): attributes can only be spelled by macros.

#if defined(__clang__)
#define CHANNELS_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define CHANNELS_THREAD_ANNOTATION(x)
#endif

// The class is a lock: a capability that threads acquire and release.
#define CHANNELS_CAPABILITY(name) CHANNELS_THREAD_ANNOTATION(capability(name))

// The field may be read or written only while `lock` is held.
#define CHANNELS_GUARDED_BY(lock) CHANNELS_THREAD_ANNOTATION(guarded_by(lock))

// The function must be called with the lock held.
#define CHANNELS_REQUIRES(...) CHANNELS_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))

// The function must be called without the lock held (it takes the lock itself).
#define CHANNELS_EXCLUDES(...) CHANNELS_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// The function acquires the lock (this object, if none is named) and returns holding it.
#define CHANNELS_ACQUIRE(...) CHANNELS_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))

// The function acquires the lock when it returns `result`.
#define CHANNELS_TRY_ACQUIRE(...) CHANNELS_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))

// The function releases the lock (this object, if none is named), held on entry.
#define CHANNELS_RELEASE(...) CHANNELS_THREAD_ANNOTATION(release_capability(__VA_ARGS__))

// The function returns `lock`, so a caller that locks what it returns holds `lock`.
#define CHANNELS_RETURN_CAPABILITY(lock) CHANNELS_THREAD_ANNOTATION(lock_returned(lock))

// The function is a lock's own implementation, or takes locks the analysis
// cannot follow (a select's, in an order sorted at run time).
#define CHANNELS_NO_THREAD_SAFETY_ANALYSIS CHANNELS_THREAD_ANNOTATION(no_thread_safety_analysis)

// NOLINTEND(cppcoreguidelines-macro-usage)
