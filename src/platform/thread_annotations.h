#ifndef KAVO_PLATFORM_THREAD_ANNOTATIONS_H_
#define KAVO_PLATFORM_THREAD_ANNOTATIONS_H_

// Clang's thread-safety attributes. Under clang with -Wthread-safety the
// compiler rejects a guarded member read without its lock and a helper called
// without the lock it requires; with -Wthread-safety-beta (the clang build
// and the lock analysis of scripts/test.sh use both) also locks taken
// against their declared order (ACQUIRED_BEFORE);
// other compilers see nothing.

#if defined(__clang__)
#define KAVO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KAVO_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) KAVO_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY KAVO_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) KAVO_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) KAVO_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) KAVO_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) KAVO_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) KAVO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) KAVO_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) KAVO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) KAVO_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) KAVO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) KAVO_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) KAVO_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) KAVO_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) KAVO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) KAVO_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) KAVO_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS KAVO_THREAD_ANNOTATION(no_thread_safety_analysis)

#endif  // KAVO_PLATFORM_THREAD_ANNOTATIONS_H_
