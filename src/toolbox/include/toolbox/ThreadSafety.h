#ifndef TOOLBOX_THREADSAFETY_H
#define TOOLBOX_THREADSAFETY_H

// Clang's thread-safety analysis (-Wthread-safety) reads these attributes;
// other compilers see nothing. They state which lock guards which state and
// which functions must, or must not, be called with a lock held, so that the
// compiler holds the lock rules that comments used to state.
//
// The analysis treats every capability as non-reentrant. Where a mutex must
// stay re-entrant (ThreadMutex), take it once at the entry point and keep the
// inner path in TVK_REQUIRES helpers. Callbacks that arrive on a vendor SDK's
// own threads are outside what the analysis can follow: say so beside them.

#if defined(__clang__)
#define TVK_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TVK_THREAD_ANNOTATION(x)
#endif

#define TVK_CAPABILITY(name) TVK_THREAD_ANNOTATION(capability(name))
#define TVK_SCOPED_CAPABILITY TVK_THREAD_ANNOTATION(scoped_lockable)
#define TVK_GUARDED_BY(mu) TVK_THREAD_ANNOTATION(guarded_by(mu))
#define TVK_PT_GUARDED_BY(mu) TVK_THREAD_ANNOTATION(pt_guarded_by(mu))
#define TVK_ACQUIRED_BEFORE(...) TVK_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define TVK_ACQUIRED_AFTER(...) TVK_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define TVK_REQUIRES(...) TVK_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define TVK_ACQUIRE(...) TVK_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define TVK_RELEASE(...) TVK_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TVK_TRY_ACQUIRE(...) TVK_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TVK_EXCLUDES(...) TVK_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define TVK_ASSERT_CAPABILITY(x) TVK_THREAD_ANNOTATION(assert_capability(x))
#define TVK_RETURN_CAPABILITY(x) TVK_THREAD_ANNOTATION(lock_returned(x))
#define TVK_NO_THREAD_SAFETY_ANALYSIS TVK_THREAD_ANNOTATION(no_thread_safety_analysis)

#endif
