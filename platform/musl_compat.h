// Declarations that the C library this build is made against (musl) does
// not give but the platform layer calls, read by every unit of the build
// (cmake/musl.cmake names it with -include). The functions are defined in
// musl_glue.cc over the system calls; the structure and the flags are the
// kernel's own, taken from its headers.
#pragma once

#include <locale.h>
#include <sys/stat.h>

#ifdef __cplusplus
// The C++ library's configuration was made against glibc: it names the
// locale type by glibc's name, and it would wait on a condition or lock a
// mutex against a chosen clock through calls that this musl lacks; without
// them it takes the standard calls.
typedef locale_t __locale_t;
#include <bits/c++config.h>
#undef _GLIBCXX_USE_PTHREAD_COND_CLOCKWAIT
#undef _GLIBCXX_USE_PTHREAD_MUTEX_CLOCKLOCK
#undef _GLIBCXX_USE_PTHREAD_RWLOCK_CLOCKLOCK
#endif

// The kernel's header defines the file type macros again unless it sees
// another C library's mark; the C library's sys/stat.h has them already.
#define __GLIBC__ 2
#include <linux/stat.h>
#undef __GLIBC__

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif

#ifdef __cplusplus
extern "C" {
#endif
int statx(int dir, const char* path, int flags, unsigned mask, struct statx* out);
int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags);
#ifdef __cplusplus
}
#endif
