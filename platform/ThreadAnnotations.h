// The attributes of clang's thread-safety analysis (-Wthread-safety): what guards a field,
// what a function needs held or must not hold. Other compilers see nothing.
#pragma once

#if defined(__clang__)
#define QX_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QX_THREAD_ANNOTATION(x)
#endif

/// A class whose objects are locks (CMutex).
#define CAPABILITY(name) QX_THREAD_ANNOTATION(capability(name))
/// A class that holds a lock for its lifetime (CMutexLock).
#define SCOPED_CAPABILITY QX_THREAD_ANNOTATION(scoped_lockable)
/// A field that is read and written only with the lock held.
#define GUARDED_BY(lock) QX_THREAD_ANNOTATION(guarded_by(lock))
/// A pointer whose target is read and written only with the lock held.
#define PT_GUARDED_BY(lock) QX_THREAD_ANNOTATION(pt_guarded_by(lock))
/// The caller must hold the lock(s).
#define REQUIRES(...) QX_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
/// The caller must not hold the lock(s): the function takes them itself.
#define EXCLUDES(...) QX_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
/// The function takes the lock(s) (none named: the object itself) and returns with them held.
#define ACQUIRE(...) QX_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
/// The function releases the lock(s) (none named: the object itself).
#define RELEASE(...) QX_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
/// The function takes the lock when it returns `result`.
#define TRY_ACQUIRE(...) QX_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
/// The function returns a reference to the lock.
#define RETURN_CAPABILITY(lock) QX_THREAD_ANNOTATION(lock_returned(lock))
/// From here on the analysis takes the lock as held (for a check that cannot be expressed).
#define ASSERT_CAPABILITY(lock) QX_THREAD_ANNOTATION(assert_capability(lock))
/// The analysis skips the function; say why beside it.
#define NO_THREAD_SAFETY_ANALYSIS QX_THREAD_ANNOTATION(no_thread_safety_analysis)
