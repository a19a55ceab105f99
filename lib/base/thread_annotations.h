// Lock rules the compiler checks.
//
// Macros over Clang's thread-safety attributes: a member marked
// GUARDED_BY(mu_) may only be touched while mu_ is held, a function marked
// REQUIRES(mu_) only called with it held, and so on. Clang checks them with
// -Wthread-safety; other compilers see nothing. Use them with base::Mutex
// (lib/base/mutex.h), which carries the capability attributes.
#ifndef VELTO_LIB_BASE_THREAD_ANNOTATIONS_H_
#define VELTO_LIB_BASE_THREAD_ANNOTATIONS_H_

#if defined(__clang__)
#define VELTO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VELTO_THREAD_ANNOTATION(x)
#endif

// On a class: objects of it are a lock (a "capability").
#define CAPABILITY(x) VELTO_THREAD_ANNOTATION(capability(x))
// On an RAII class: holds a capability from construction to destruction.
#define SCOPED_CAPABILITY VELTO_THREAD_ANNOTATION(scoped_lockable)

// On a member: touched only with the given lock held.
#define GUARDED_BY(x) VELTO_THREAD_ANNOTATION(guarded_by(x))
// On a pointer member: the pointee is touched only with the lock held.
#define PT_GUARDED_BY(x) VELTO_THREAD_ANNOTATION(pt_guarded_by(x))

// Lock order between two locks.
#define ACQUIRED_BEFORE(...) VELTO_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) VELTO_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))

// On a function: the caller must hold the lock (exclusively / shared).
#define REQUIRES(...) VELTO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) VELTO_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))

// On a function: it takes / gives back the lock.
#define ACQUIRE(...) VELTO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) VELTO_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) VELTO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) VELTO_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
// On a function returning bool: it took the lock when it returns `x`.
#define TRY_ACQUIRE(...) VELTO_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))

// On a function: the caller must not hold the lock (it takes it itself).
#define EXCLUDES(...) VELTO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// On a function: states that the lock is held when it returns normally.
#define ASSERT_CAPABILITY(x) VELTO_THREAD_ANNOTATION(assert_capability(x))

// On a getter: it returns (a reference to) the given lock.
#define RETURN_CAPABILITY(x) VELTO_THREAD_ANNOTATION(lock_returned(x))

// Turns the analysis off for one function; say why beside it.
#define NO_THREAD_SAFETY_ANALYSIS VELTO_THREAD_ANNOTATION(no_thread_safety_analysis)

#endif  // VELTO_LIB_BASE_THREAD_ANNOTATIONS_H_
