/* Preloaded into a program under test: makes one of the file calls of the
   output's path fail as the system could make it fail.
   PACKTOOL_TEST_FAIL="call:errno:n" fails the n-th call of that name with
   errno (its number), n = 0 failing every one; several are separated by
   commas. The failed call does nothing. PACKTOOL_TEST_LOG names a file to
   which the name of every call seen is appended, one a line, so that a
   test can count a run's calls before it fails them one by one. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

/* Calls of one name seen so far; the names are the wrappers' own. */
enum { maxCalls = 32 };
static const char* seenNames[maxCalls];
static unsigned seenCounts[maxCalls];

static unsigned countCall(const char* call) {
  for (int i = 0; i < maxCalls; ++i) {
    if (seenNames[i] == NULL) seenNames[i] = call;
    if (seenNames[i] == call) return ++seenCounts[i];
  }
  return 0;
}

/* Appends the call's name to the log, by system calls alone, so that the
   wrappers below never see it. */
static void logCall(const char* call) {
  const char* path = getenv("PACKTOOL_TEST_LOG");
  if (!path) return;
  const int fd = (int)syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  char line[64];
  const size_t n = strlen(call);
  if (n + 1 < sizeof line) {
    memcpy(line, call, n);
    line[n] = '\n';
    (void)!syscall(SYS_write, fd, line, n + 1);
  }
  syscall(SYS_close, fd);
}

/* The errno to fail this call with, 0 to let it through. */
static int failure(const char* call) {
  const unsigned count = countCall(call);
  logCall(call);
  const char* spec = getenv("PACKTOOL_TEST_FAIL");
  const size_t length = strlen(call);
  for (const char* at = spec; at && *at; at = strchr(at, ',') ? strchr(at, ',') + 1 : NULL) {
    if (strncmp(at, call, length) != 0 || at[length] != ':') continue;
    char* end;
    const long error = strtol(at + length + 1, &end, 10);
    const unsigned long which = *end == ':' ? strtoul(end + 1, NULL, 10) : 0;
    if (which == 0 || which == count) return (int)error;
  }
  return 0;
}

static void* real(const char* symbol) { return dlsym(RTLD_NEXT, symbol); }

/* One wrapper: fails as asked, else calls the next definition. */
#define WRAP(type, name, params, args, failed)        \
  type name params {                                  \
    type(*next) params;                               \
    void* symbol = real(#name);                       \
    memcpy(&next, &symbol, sizeof next);              \
    const int error = failure(#name);                 \
    if (error) {                                      \
      errno = error;                                  \
      return failed;                                  \
    }                                                 \
    return next args;                                 \
  }

WRAP(ssize_t, read, (int fd, void* area, size_t n), (fd, area, n), -1)
WRAP(int, ftruncate, (int fd, off_t length), (fd, length), -1)
WRAP(int, fdatasync, (int fd), (fd), -1)
WRAP(int, fsync, (int fd), (fd), -1)
WRAP(int, renameat, (int from, const char* old, int to, const char* new_), (from, old, to, new_), -1)
WRAP(int, unlinkat, (int directory, const char* path, int flags), (directory, path, flags), -1)
WRAP(int, fchmod, (int fd, mode_t mode), (fd, mode), -1)
WRAP(int, fchown, (int fd, uid_t owner, gid_t group), (fd, owner, group), -1)
WRAP(int, futimens, (int fd, const struct timespec times[2]), (fd, times), -1)
WRAP(ssize_t, readlinkat, (int directory, const char* path, char* text, size_t n), (directory, path, text, n), -1)
/* It gives its error instead of setting errno. */
WRAP(int, posix_fallocate, (int fd, off_t at, off_t length), (fd, at, length), error)

/* An open, which takes a mode only with O_CREAT. */
#define WRAP_OPEN(name, params, nextParams, args)                           \
  int name params {                                                         \
    int(*next) nextParams;                                                  \
    void* symbol = real(#name);                                             \
    memcpy(&next, &symbol, sizeof next);                                    \
    va_list rest;                                                           \
    va_start(rest, flags);                                                  \
    const mode_t mode = (flags & O_CREAT) ? (mode_t)va_arg(rest, int) : 0; \
    va_end(rest);                                                           \
    const int error = failure(#name);                                       \
    if (error) {                                                            \
      errno = error;                                                        \
      return -1;                                                            \
    }                                                                       \
    return next args;                                                       \
  }

WRAP_OPEN(openat, (int directory, const char* path, int flags, ...), (int, const char*, int, mode_t),
          (directory, path, flags, mode))
WRAP_OPEN(open, (const char* path, int flags, ...), (const char*, int, mode_t), (path, flags, mode))

/* Where the program is built with 64-bit file offsets, it calls these names. */
extern __typeof(openat) openat64 __attribute__((alias("openat")));
extern __typeof(open) open64 __attribute__((alias("open")));
extern __typeof(ftruncate) ftruncate64 __attribute__((alias("ftruncate")));
extern __typeof(posix_fallocate) posix_fallocate64 __attribute__((alias("posix_fallocate")));
