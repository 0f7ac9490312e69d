// Clang's thread-safety annotations: what a mutex guards and which functions
// need it held. Under Clang with -Wthread-safety the compiler checks them;
// other compilers see nothing, and the annotations remain as documentation
// that cannot drift into prose.
//
//   std::mutex mu_;
//   int count_ GUARDED_BY(mu_);
//   void bumpLocked() REQUIRES(mu_);
#pragma once

#if defined(__clang__)
#define LS_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define LS_THREAD_ANNOTATION(x)
#endif

#ifndef GUARDED_BY
#define GUARDED_BY(x) LS_THREAD_ANNOTATION(guarded_by(x))
#endif
#ifndef PT_GUARDED_BY
#define PT_GUARDED_BY(x) LS_THREAD_ANNOTATION(pt_guarded_by(x))
#endif
#ifndef REQUIRES
#define REQUIRES(...) LS_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#endif
#ifndef EXCLUDES
#define EXCLUDES(...) LS_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#endif
