/* Preloaded into a program under test: sends the program the signal named
   by PACKTOOL_TEST_SIGNAL at the step named by PACKTOOL_TEST_STEP.
   "rename": right before and right after it renames a file, the moment at
   which the status must still tell which file is in place.
   "create": right after it creates a file, before it can have noted the
   file's name anywhere. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

static int signalAt(const char* step) {
  const char* name = getenv("PACKTOOL_TEST_SIGNAL");
  const char* at = getenv("PACKTOOL_TEST_STEP");
  if (!name || !at || strcmp(at, step) != 0) return 0;
  return atoi(name);
}

static void* real(const char* symbol) { return dlsym(RTLD_NEXT, symbol); }

int renameat(int fromDirectory, const char* from, int toDirectory, const char* to) {
  int (*next)(int, const char*, int, const char*);
  void* symbol = real("renameat");
  memcpy(&next, &symbol, sizeof next); /* object to function pointer, without the cast ISO C forbids */
  const int signal = signalAt("rename");
  if (signal) kill(getpid(), signal);
  const int result = next(fromDirectory, from, toDirectory, to);
  if (signal) kill(getpid(), signal);
  return result;
}

int openat(int directory, const char* path, int flags, ...) {
  int (*next)(int, const char*, int, mode_t);
  void* symbol = real("openat");
  memcpy(&next, &symbol, sizeof next);
  va_list rest;
  va_start(rest, flags);
  const mode_t mode = (flags & O_CREAT) ? (mode_t)va_arg(rest, int) : 0;
  va_end(rest);
  const int result = next(directory, path, flags, mode);
  const int signal = signalAt("create");
  if (signal && result >= 0 && (flags & O_CREAT) && (flags & O_EXCL)) kill(getpid(), signal);
  return result;
}

/* Where the program is built with 64-bit file offsets, it calls this name. */
extern __typeof(openat) openat64 __attribute__((alias("openat")));
