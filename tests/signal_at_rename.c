/* Preloaded into a program under test: sends the program the signal named
   by PACKTOOL_TEST_SIGNAL right before and right after it renames a file,
   the moment at which the status must still tell which file is in place. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int renameat(int fromDirectory, const char* from, int toDirectory, const char* to) {
  static int (*real)(int, const char*, int, const char*);
  if (!real) {
    void* symbol = dlsym(RTLD_NEXT, "renameat");
    memcpy(&real, &symbol, sizeof real); /* object to function pointer, without the cast ISO C forbids */
  }
  const char* name = getenv("PACKTOOL_TEST_SIGNAL");
  const int signal = name ? atoi(name) : 0;
  if (signal) kill(getpid(), signal);
  const int result = real(fromDirectory, from, toDirectory, to);
  if (signal) kill(getpid(), signal);
  return result;
}
