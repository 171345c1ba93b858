// Annotations for Clang's thread-safety analysis (-Wthread-safety): they name
// a lock as a capability and the data it guards, so that touching guarded
// data without its lock stops the build. Other compilers see nothing.
#pragma once

// NOLINTBEGIN(cppcoreguidelines-macro-usage): attributes can only be spelled by macros.

#if defined(__clang__)
#define PLATFORM_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define PLATFORM_THREAD_ANNOTATION(x)
#endif

// The class is a lock: a capability that threads acquire and release.
#define PLATFORM_CAPABILITY(name) PLATFORM_THREAD_ANNOTATION(capability(name))

// The field may be read or written only while `lock` is held.
#define PLATFORM_GUARDED_BY(lock) PLATFORM_THREAD_ANNOTATION(guarded_by(lock))

// The function must be called with the lock held.
#define PLATFORM_REQUIRES(...) PLATFORM_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))

// The function must be called without the lock held (it takes the lock itself).
#define PLATFORM_EXCLUDES(...) PLATFORM_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// The function acquires the lock (this object, if none is named) and returns holding it.
#define PLATFORM_ACQUIRE(...) PLATFORM_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))

// The function acquires the lock when it returns `result`.
#define PLATFORM_TRY_ACQUIRE(...) PLATFORM_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))

// The function releases the lock (this object, if none is named), held on entry.
#define PLATFORM_RELEASE(...) PLATFORM_THREAD_ANNOTATION(release_capability(__VA_ARGS__))

// The function is a lock's own implementation, which the analysis cannot follow.
#define PLATFORM_NO_THREAD_SAFETY_ANALYSIS PLATFORM_THREAD_ANNOTATION(no_thread_safety_analysis)

// NOLINTEND(cppcoreguidelines-macro-usage)
