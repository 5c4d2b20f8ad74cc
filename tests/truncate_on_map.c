/* Preloaded into a program under test: right after the first read-only
   shared mapping of a file, empties that file, as another process might.
   Every later access to the mapping then faults, deterministically. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

void* mmap(void* address, size_t length, int protection, int flags, int fd, off_t offset) {
  static void* (*real)(void*, size_t, int, int, int, off_t);
  static int done;
  if (!real) {
    void* symbol = dlsym(RTLD_NEXT, "mmap");
    memcpy(&real, &symbol, sizeof real); /* object to function pointer, without the cast ISO C forbids */
  }
  void* view = real(address, length, protection, flags, fd, offset);
  if (view != MAP_FAILED && !done && fd >= 0 && protection == PROT_READ && (flags & MAP_SHARED)) {
    done = 1;
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    int writable = open(path, O_WRONLY);
    if (writable >= 0) {
      if (ftruncate(writable, 0) != 0) _exit(99);
      close(writable);
    }
  }
  return view;
}
