// File and mapping operations on POSIX: open, fstat, lseek, read, mmap,
// fallocate and ftruncate stand in for the Windows file and mapping calls;
// the output is written under a temporary name and renamed into place.
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>   // rename
#include <stdlib.h>  // atexit, mkostemp
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "driver/file_access.h"

namespace {
int faultStatus = 0;         ///< exit status for a bus error, set by catchMappingFaults

constexpr int maxLinks = 40;  ///< links followed from the output path, as the kernel's own limit

/// How the output of the run is written, for whatever must discard it.
enum OutputState {
  NoOutput,     ///< nothing created, or already committed or discarded
  TemporaryFile,  ///< pendingPath is a new file to be renamed to finalPath
  InPlace,      ///< the output is finalPath itself, emptied
};

// Read by signal handlers: set before a handler can find them in use, and
// never changed while one may run (the commit blocks the signals).
volatile sig_atomic_t outputState = NoOutput;
int outputDescriptor = -1;          ///< the output's descriptor, for an in-place output
char pendingPath[PATH_MAX + 32];    ///< the temporary file's path
char finalPath[PATH_MAX];           ///< where the output goes: the path, links followed

// Undoes the output as far as a signal handler may: only unlink and
// ftruncate, both safe there.
void discardPending() {
  if (outputState == TemporaryFile) ::unlink(pendingPath);
  if (outputState == InPlace) (void)!::ftruncate(outputDescriptor, 0);
  outputState = NoOutput;
}

// A mapped file that shrinks under us, or a write that finds no storage,
// raises SIGBUS at the faulting access; report it instead of dying.
void onBusError(int) {
  discardPending();
  ::_exit(faultStatus);
}

// Ctrl-C, kill and a closed terminal: leave the output path as it was.
void onInterrupt(int signal) {
  discardPending();
  ::_exit(128 + signal);
}

// An exit from deep inside the run (a table buffer that cannot grow) must
// not leave a temporary file behind either.
void discardAtExit() { discardPending(); }

constexpr int interruptSignals[] = {SIGINT, SIGTERM, SIGHUP};  ///< signals that discard the output

// The three interrupting signals, for blocking them around the commit.
sigset_t interruptSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : interruptSignals) sigaddset(&set, signal);
  return set;
}

// Installed once per process; a signal the caller chose to ignore (nohup,
// a background job) stays ignored.
void catchInterrupts() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  ::atexit(discardAtExit);
  for (int signal : interruptSignals) {
    struct sigaction old {};
    sigaction(signal, nullptr, &old);
    if (old.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    action.sa_mask = interruptSet();
    sigaction(signal, &action, nullptr);
  }
}

// Copies path to out, following symbolic links as open would, so that the
// file a link names is replaced and the link stays; false for a loop, an
// empty path or one too long.
bool followLinks(const char* path, char (&out)[PATH_MAX]) {
  if (path[0] == 0 || ::strlen(path) >= sizeof out) return false;
  ::strcpy(out, path);
  for (int hop = 0; hop < maxLinks; ++hop) {
    char target[PATH_MAX];
    const ssize_t n = ::readlink(out, target, sizeof target - 1);
    if (n < 0) return errno == EINVAL || errno == ENOENT;  // not a link, or nothing there yet
    target[n] = 0;
    if (target[0] == '/') {
      ::strcpy(out, target);
      continue;
    }
    // A relative target is relative to the link's own directory.
    char* slash = ::strrchr(out, '/');
    const size_t keep = slash == nullptr ? 0 : size_t(slash - out) + 1;
    if (keep + size_t(n) >= sizeof out) return false;
    ::memcpy(out + keep, target, size_t(n) + 1);
  }
  return false;
}

// A new file beside finalPath, under a name no user would pick, created
// exclusively and readable by its owner alone until the commit.
int createTemporary() {
  const char* slash = ::strrchr(finalPath, '/');
  const size_t directory = slash == nullptr ? 0 : size_t(slash - finalPath) + 1;
  // The name's own length is cut so that the temporary one stays within a
  // directory entry's limit.
  const size_t name = ::strnlen(finalPath + directory, 200);
  char* p = pendingPath;
  ::memcpy(p, finalPath, directory);
  p += directory;
  *p++ = '.';
  ::memcpy(p, finalPath + directory, name);
  ::strcpy(p + name, ".packtool-XXXXXX");
  return ::mkostemp(pendingPath, O_CLOEXEC);
}

// The group of the new file could not be made the input's: its group may
// then have no more rights than everyone has.
mode_t withoutForeignGroup(mode_t mode) { return (mode & ~mode_t(0070)) | (mode & (mode & 0007) << 3); }
}  // namespace

FileHandle openInput(const char* path) {
  // POSIX opens never lock, so other processes may read, write and delete
  // the file. A FIFO without a writer would block the open; it is refused
  // later as a file that cannot be mapped.
  int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd >= 0) {
    struct stat st;
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
      ::close(fd);
      fd = -1;
    }
  }
  return FileHandle{fd};
}

bool isMappableFile(FileHandle file) {
  struct stat st;
  return ::fstat(int(file.value), &st) == 0 && S_ISREG(st.st_mode);
}

bool reserveStack(uint64_t bytes) {
  rlimit limit;
  if (::getrlimit(RLIMIT_STACK, &limit) != 0) return false;
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= bytes) return true;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < bytes) return false;
  // The main thread's stack grows up to the soft limit in force at each
  // fault, so raising it now is enough.
  limit.rlim_cur = rlim_t(bytes);
  return ::setrlimit(RLIMIT_STACK, &limit) == 0;
}

CreateResult createOutput(const char* path, FileHandle input, FileHandle* output) {
  struct stat in, out;
  if (!followLinks(path, finalPath) || ::fstat(int(input.value), &in) != 0) return CannotCreate;
  const bool existing = ::stat(finalPath, &out) == 0;
  if (existing && out.st_dev == in.st_dev && out.st_ino == in.st_ino) return SameAsInput;
  // Nothing but a regular file is ever replaced. A read-only one is, as a
  // forced zstd or xz would replace it: the rename needs only the directory.
  if (existing && !S_ISREG(out.st_mode)) return CannotCreate;
  if (!existing && errno != ENOENT) return CannotCreate;

  catchInterrupts();
  // Marked as pending before it exists, so that a signal in between finds
  // a path to remove (unlink of a missing file does no harm).
  outputState = TemporaryFile;
  int fd = createTemporary();
  if (fd < 0) {
    outputState = NoOutput;
    // The directory takes no new file: write the existing one in place.
    if (!existing) return CannotCreate;
    fd = ::open(finalPath, O_RDWR | O_CLOEXEC);
    if (fd < 0) return CannotCreate;
    if (::fstat(fd, &out) != 0 || !S_ISREG(out.st_mode) || (out.st_dev == in.st_dev && out.st_ino == in.st_ino)) {
      ::close(fd);  // replaced since it was looked at: no longer what was checked
      return CannotCreate;
    }
    outputDescriptor = fd;
    outputState = InPlace;
    if (::ftruncate(fd, 0) != 0) {
      discardOutput(FileHandle{fd});
      return CannotCreate;
    }
  }
  *output = FileHandle{fd};
  return Created;
}

bool commitOutput(FileHandle output, FileHandle input) {
  const int fd = int(output.value);
  struct stat in;
  if (::fstat(int(input.value), &in) == 0) {
    // Owner, mode and times follow the input; where the input's group
    // cannot be given, that group's bits are cut to what everyone has.
    mode_t mode = in.st_mode & 0777;
    if (::fchown(fd, in.st_uid, in.st_gid) != 0 && ::fchown(fd, uid_t(-1), in.st_gid) != 0)
      mode = withoutForeignGroup(mode);
    (void)!::fchmod(fd, mode);
    const timespec times[2] = {in.st_atim, in.st_mtim};
    (void)!::futimens(fd, times);
  }
  const sigset_t interrupts = interruptSet();
  sigset_t old;
  sigprocmask(SIG_BLOCK, &interrupts, &old);
  bool placed = true;
  if (outputState == TemporaryFile) {
    placed = ::rename(pendingPath, finalPath) == 0;
    if (!placed) ::unlink(pendingPath);
  }
  outputState = NoOutput;
  sigprocmask(SIG_SETMASK, &old, nullptr);
  ::close(fd);
  return placed;
}

void discardOutput(FileHandle output) {
  const sigset_t interrupts = interruptSet();
  sigset_t old;
  sigprocmask(SIG_BLOCK, &interrupts, &old);
  discardPending();
  sigprocmask(SIG_SETMASK, &old, nullptr);
  closeFile(output);
}

bool seekFile(FileHandle file, int64_t distance, SeekMethod method, uint64_t* position) {
  static const int whence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
  const off_t reached = ::lseek(int(file.value), off_t(distance), whence[method]);
  if (reached < 0) return false;
  if (position != nullptr) *position = uint64_t(reached);
  return true;
}

uint32_t readFile(FileHandle file, uint8_t* area, uint32_t n) {
  ssize_t count;
  do count = ::read(int(file.value), area, n);
  while (count < 0 && errno == EINTR);
  return count < 0 ? 0 : uint32_t(count);
}

MappingHandle createMapping(FileHandle file, uint64_t size, bool writable) {
  const MappingHandle none{file, 0, writable, 0};
  if (size == 0 || size > uint64_t(INT64_MAX)) return none;
  struct stat st;
  if (::fstat(int(file.value), &st) != 0) return none;
  if (!writable) {
    // A read-only mapping cannot extend its file.
    return uint64_t(st.st_size) < size ? none : MappingHandle{file, size, false, 0};
  }
  // Reserve the storage now, so that writing through the mapping cannot run
  // out of disk space; a file system without fallocate still gets its length.
  if (uint64_t(st.st_size) < size) {
    const int reserved = ::posix_fallocate(int(file.value), 0, off_t(size));
    if (reserved != 0 && reserved != EOPNOTSUPP && reserved != EINVAL) return none;
    if (reserved != 0 && ::ftruncate(int(file.value), off_t(size)) != 0) return none;
  }
  return MappingHandle{file, size, true, 0};
}

namespace {
constexpr size_t largePage = size_t(2) << 20;  ///< the alignment a writable view is given

/// An address for a view of size bytes that starts on a large-page boundary,
/// left reserved (inaccessible) for the view to replace; null when there is
/// none. The kernel aligns views of 2 MiB and more itself, not smaller ones.
void* alignedViewAddress(size_t size) {
  const size_t reach = size + largePage;
  void* reserved = ::mmap(nullptr, reach, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (reserved == MAP_FAILED) return nullptr;
  uint8_t* const start = static_cast<uint8_t*>(reserved);
  uint8_t* const aligned = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(start) + largePage - 1) & ~(largePage - 1));
  uint8_t* const end = aligned + ((size + 4095) & ~size_t(4095));
  if (aligned > start) ::munmap(start, size_t(aligned - start));
  ::munmap(end, size_t(start + reach - end));
  return aligned;
}
}  // namespace

uint8_t* mapView(MappingHandle mapping) {
  if (mapping.size == 0) return nullptr;
  if (!mapping.writable) {
    void* view = ::mmap(nullptr, size_t(mapping.size), PROT_READ, MAP_SHARED, int(mapping.file.value), 0);
    return view == MAP_FAILED ? nullptr : static_cast<uint8_t*>(view);
  }
  // Written from end to end through the mapping, a file kept in 4 KiB pages
  // costs a fault per page. Where the kernel keeps files in large folios, a
  // view that asks for large pages and starts on a large-page boundary is
  // filled a folio at a time instead; one that does not start on one was
  // measured slower still than 4 KiB pages (a 1.2 MB output: 3 ms against
  // 2.4 ms, 0.5 ms aligned). Both are hints; a plain view does without.
  const size_t size = size_t(mapping.size);
  void* at = alignedViewAddress(size);
  void* view = ::mmap(at, size, PROT_READ | PROT_WRITE, MAP_SHARED | (at != nullptr ? MAP_FIXED : 0),
                      int(mapping.file.value), 0);
  if (view == MAP_FAILED) {
    if (at != nullptr) ::munmap(at, size);
    return nullptr;
  }
#ifdef MADV_HUGEPAGE
  ::madvise(view, size, MADV_HUGEPAGE);
#endif
  return static_cast<uint8_t*>(view);
}

void releaseView(MappingHandle mapping, uint8_t* view) { ::munmap(view, size_t(mapping.size)); }

void releaseMapping(MappingHandle) {
  // An mmap needs no object of its own beside the view.
}

bool cutFile(FileHandle file, uint64_t length) { return ::ftruncate(int(file.value), off_t(length)) == 0; }

void closeFile(FileHandle file) {
  if (file.value >= 0) ::close(int(file.value));
}

void endProcess(int status) { ::_exit(status); }

void catchMappingFaults(int status) {
  faultStatus = status;
  struct sigaction action {};
  action.sa_handler = onBusError;
  sigemptyset(&action.sa_mask);
  sigaction(SIGBUS, &action, nullptr);
}

const MeasureOps platformMeasureOps = {seekFile, readFile};
