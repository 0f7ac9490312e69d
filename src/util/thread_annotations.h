// Clang's thread-safety annotations, spelled so that other compilers ignore
// them. Mark what a mutex guards where the field is declared:
//
//   std::mutex mu_;
//   std::map<int, Conn> conns_ GUARDED_BY(mu_);
//   void closeIdleLocked() REQUIRES(mu_);
//
// With clang and -Wthread-safety the compiler checks every access; with g++
// the macros expand to nothing and serve as documentation.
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
