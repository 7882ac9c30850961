// Clang's thread-safety attributes, named as Abseil and Chromium name them. Clang checks them at
// compile time (-Wthread-safety, an error in every clang build: docs/locking.md); other compilers
// see nothing.
#pragma once

#if defined(__clang__)
#define VENDRAL_TSA(x) __attribute__((x))
#else
#define VENDRAL_TSA(x)
#endif

// A type whose objects are locks (base::Mutex, base::SharedMutex).
#define CAPABILITY(x) VENDRAL_TSA(capability(x))
// An object that holds a lock from its construction to its destruction (base::MutexLock).
#define SCOPED_CAPABILITY VENDRAL_TSA(scoped_lockable)

// A member read or written only with the lock held (shared suffices for reading).
#define GUARDED_BY(x) VENDRAL_TSA(guarded_by(x))
// A pointer member whose pointee is read or written only with the lock held.
#define PT_GUARDED_BY(x) VENDRAL_TSA(pt_guarded_by(x))

// Lock order: a lock taken while `...` are held, or before them.
#define ACQUIRED_AFTER(...) VENDRAL_TSA(acquired_after(__VA_ARGS__))
#define ACQUIRED_BEFORE(...) VENDRAL_TSA(acquired_before(__VA_ARGS__))

// A function called with the locks held (exclusively or at least shared), which it leaves held.
#define REQUIRES(...) VENDRAL_TSA(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) VENDRAL_TSA(requires_shared_capability(__VA_ARGS__))
// A function called without the locks, because it takes them itself.
#define EXCLUDES(...) VENDRAL_TSA(locks_excluded(__VA_ARGS__))

// A function that takes (or gives up) a lock and returns with it held (or not held).
#define ACQUIRE(...) VENDRAL_TSA(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) VENDRAL_TSA(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) VENDRAL_TSA(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) VENDRAL_TSA(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) VENDRAL_TSA(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) VENDRAL_TSA(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) VENDRAL_TSA(try_acquire_shared_capability(__VA_ARGS__))
// A function that returns only when the lock is held (it aborts otherwise).
#define ASSERT_CAPABILITY(x) VENDRAL_TSA(assert_capability(x))
#define ASSERT_SHARED_CAPABILITY(x) VENDRAL_TSA(assert_shared_capability(x))
// A function returning a reference to the lock named.
#define RETURN_CAPABILITY(x) VENDRAL_TSA(lock_returned(x))

// The function is not checked. Each use says why in a comment: the pattern is deliberately
// unlocked, or its locking is of a shape the analysis cannot follow.
#define NO_THREAD_SAFETY_ANALYSIS VENDRAL_TSA(no_thread_safety_analysis)
