// File and mapping operations on POSIX: open, fstat, lseek, read, mmap,
// fallocate and ftruncate stand in for the Windows file and mapping calls;
// the output is written under a temporary name and renamed into place,
// every name relative to OUTPUT's directory, opened once.
#include <fcntl.h>
#include <pthread.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>  // renameat
#include <stdlib.h>  // atexit
#include <string.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "driver/file_access.h"
#include "driver/status.h"

namespace {

/// Makes call again for as long as a signal interrupts it (EINTR): a
/// handler of a host program's, or a stop and continue, must not fail a run.
/// For the calls that report failure by -1 and errno.
template <typename Call>
auto retried(Call call) -> decltype(call()) {
  decltype(call()) result;
  do result = call();
  while (result == -1 && errno == EINTR);
  return result;
}

// ---- What a signal handler needs ----------------------------------------------

/// How the output of the run is written, for whatever must undo it.
enum OutputState {
  NoOutput,       ///< nothing created, or already discarded
  TemporaryFile,  ///< pending.name in pending.directory is a new file to be renamed to OUTPUT
  InPlace,        ///< the output is OUTPUT itself, emptied
  Placed,         ///< the new file is at OUTPUT: the run is done whatever happens next
  Unflushed,      ///< the new file is at OUTPUT, but its directory could not be flushed: the run ends with 4
};

/// A run's output as a signal handler sees it. Every field is complete
/// before state names it, and state changes only with the handled signals
/// blocked, so a handler never sees half a name.
struct PendingOutput {
  volatile sig_atomic_t state;  ///< an OutputState
  int directory;                ///< OUTPUT's directory; the names below are relative to it
  int descriptor;               ///< the output's descriptor, for an in-place output
  char name[NAME_MAX + 1];      ///< the temporary file's name
  char target[NAME_MAX + 1];    ///< OUTPUT's name in its directory, links followed
};
/// The output of the run on this thread: a thread makes one run at a time,
/// so library calls on other threads have outputs of their own.
thread_local PendingOutput pending = {NoOutput, -1, -1, {}, {}};
/// The record the handlers undo: the thread's that installed them, a
/// program's only thread. Null in a library, which installs none.
PendingOutput* volatile handled = nullptr;
int inputFaultStatus = 0;   ///< exit status for a bus error on the input's pages, set by catchMappingFaults
int outputFaultStatus = 0;  ///< exit status for a bus error on the output's pages, set by catchMappingFaults

/// A thread's output view, for the bus-error handler to tell its pages
/// from the input's.
struct OutputView {
  uint8_t* volatile start;  ///< the writable view mapped last, null when none
  volatile size_t size;     ///< bytes it covers
};
thread_local OutputView outputView = {nullptr, 0};  ///< this thread's
/// The view the bus-error handler looks at: that of the thread that
/// installed it, a program's only one.
OutputView* volatile handledView = nullptr;

/// Signals whose default ends the process: they discard the output and end
/// it with 128 + their number instead. SIGXFSZ is not among them: it is
/// ignored, so that a file-size limit makes the write fail instead.
constexpr int endingSignals[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGPIPE,   SIGALRM, SIGTERM,  SIGUSR1,
                                 SIGUSR2, SIGXCPU, SIGVTALRM, SIGPROF, SIGPOLL, SIGPWR, SIGSTKFLT};
/// Faults: they discard the output and then end the process as they would
/// have (a core dump where one is allowed). SIGBUS on a mapping has its own status.
constexpr int faultSignals[] = {SIGSEGV, SIGABRT, SIGILL, SIGFPE, SIGTRAP, SIGSYS};

/// A handler runs here, so that a fault from an exhausted stack is still
/// cleaned up.
alignas(16) char handlerStack[64 << 10];

// Undoes the output as far as a signal handler may: unlinkat and ftruncate
// are both safe there.
void discardPending(PendingOutput& output) {
  if (output.state == TemporaryFile) retried([&output] { return ::unlinkat(output.directory, output.name, 0); });
  if (output.state == InPlace) (void)!retried([&output] { return ::ftruncate(output.descriptor, 0); });
  if (output.state != Placed && output.state != Unflushed) output.state = NoOutput;
}

/// The status a run ends with once its new file is at OUTPUT, -1 before.
int placedStatus(const PendingOutput& output) {
  return output.state == Placed ? StatusOk : output.state == Unflushed ? StatusMappingFailed : -1;
}

// The ending signals and the real-time ones: a handler runs with them
// blocked, so that a second one does not interrupt the first.
sigset_t endingSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : endingSignals) sigaddset(&set, signal);
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) sigaddset(&set, signal);
  return set;
}

/// Blocks every signal whose handler undoes the output for as long as it
/// lives. A fault sent by kill() is held too: between creating the file and
/// publishing its name its handler would find nothing to remove. A real
/// fault cannot happen in the few system calls these spans make.
struct SignalsHeld {
  sigset_t old;  ///< the mask to restore
  SignalsHeld() {
    sigset_t set = endingSet();
    for (int signal : faultSignals) sigaddset(&set, signal);
    sigaddset(&set, SIGBUS);
    sigprocmask(SIG_BLOCK, &set, &old);
  }
  ~SignalsHeld() { sigprocmask(SIG_SETMASK, &old, nullptr); }
};

// Ctrl-C, kill, a closed terminal, a timer: OUTPUT is left as it was, unless
// the new file is already there, which the status then says.
void onEndingSignal(int signal) {
  if (placedStatus(*handled) >= 0) ::_exit(placedStatus(*handled));
  discardPending(*handled);
  ::_exit(128 + signal);
}

// A fault cleans up, then ends the process as the fault itself would.
void onFault(int signal) {
  discardPending(*handled);
  ::signal(signal, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(signal);
}

// A mapped file that shrinks under us, or a write that finds no storage,
// raises SIGBUS at the faulting access; report it instead of dying. On the
// output's own pages only its storage can have failed (a file system
// without fallocate that filled up).
void onBusError(int, siginfo_t* information, void*) {
  if (placedStatus(*handled) >= 0) ::_exit(placedStatus(*handled));
  discardPending(*handled);
  const uint8_t* const at = static_cast<const uint8_t*>(information->si_addr);
  const uint8_t* const view = handledView->start;
  const bool output = view != nullptr && at >= view && size_t(at - view) < handledView->size;
  ::_exit(output ? outputFaultStatus : inputFaultStatus);
}

// An exit from deep inside the run (a table buffer that cannot grow) must
// not leave a temporary file behind either.
void discardAtExit() { discardPending(*handled); }

void install(int signal, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  action.sa_flags = SA_ONSTACK;
  action.sa_mask = endingSet();
  sigaction(signal, &action, nullptr);
}

// Installed once per process, before the first file is created; a signal
// the caller chose to ignore (nohup, a background job), or that a host
// process already handles (a fuzzing engine's timer), is left as it is.
void installHandlers() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  handled = &pending;
  ::atexit(discardAtExit);
  stack_t stack{};
  stack.ss_sp = handlerStack;
  stack.ss_size = sizeof handlerStack;
  sigaltstack(&stack, nullptr);
  ::signal(SIGXFSZ, SIG_IGN);
  auto unlessIgnored = [](int signal) {
    struct sigaction old {};
    sigaction(signal, nullptr, &old);
    if (old.sa_handler == SIG_DFL) install(signal, onEndingSignal);
  };
  for (int signal : endingSignals) unlessIgnored(signal);
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) unlessIgnored(signal);
  for (int signal : faultSignals) install(signal, onFault);
}

// ---- Finding OUTPUT -------------------------------------------------------------

constexpr int maxLinks = 40;  ///< links followed from OUTPUT, as the kernel's own limit

/// Splits path at its last slash: the directory part is opened as the
/// kernel opens it, relative to from; the name is copied to name. False for
/// an empty name (a path ending in a slash) or one too long.
bool openParent(int from, const char* path, int* directory, char (&name)[NAME_MAX + 1]) {
  const char* slash = ::strrchr(path, '/');
  const char* last = slash == nullptr ? path : slash + 1;
  const size_t length = ::strlen(last);
  if (length == 0 || length > NAME_MAX || ::strcmp(last, ".") == 0 || ::strcmp(last, "..") == 0) return false;
  ::memcpy(name, last, length + 1);
  if (slash == nullptr) {
    *directory = retried([from] { return ::openat(from, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  } else if (slash == path) {
    *directory = retried([] { return ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  } else {
    char parent[PATH_MAX];
    const size_t keep = size_t(slash - path);
    if (keep >= sizeof parent) return false;
    ::memcpy(parent, path, keep);
    parent[keep] = 0;
    *directory = retried([from, &parent] { return ::openat(from, parent, O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  }
  return *directory >= 0;
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

/// OUTPUT is a link: the file the kernel reaches through it is the one to
/// replace, and its directory is found by following the links' texts one by
/// one from the directory that holds each. The kernel's verdict decides: it
/// must reach a regular file that still has a name (not a /proc link to a
/// descriptor, a deleted file or a pipe), and the name found must be that
/// same file, or nothing is touched.
CreateResult followOutputLink(int* directory, char (&name)[NAME_MAX + 1], struct stat* out) {
  // The kernel's own rules apply.
  const int reached = retried([directory, &name] { return ::openat(*directory, name, O_PATH | O_CLOEXEC); });
  if (reached < 0) return CannotCreate;
  struct stat target;
  const bool usable = ::fstat(reached, &target) == 0 && S_ISREG(target.st_mode) && target.st_nlink > 0;
  ::close(reached);
  if (!usable) return CannotCreate;
  for (int hop = 0; hop < maxLinks; ++hop) {
    struct statfs system;
    // A link in /proc names no path: its text describes a descriptor.
    if (::fstatfs(*directory, &system) != 0 || system.f_type == 0x9fa0 /* PROC_SUPER_MAGIC */) return CannotCreate;
    char text[PATH_MAX];
    const ssize_t n =
        retried([directory, &name, &text] { return ::readlinkat(*directory, name, text, sizeof text - 1); });
    if (n <= 0) return CannotCreate;
    text[n] = 0;
    int next;
    if (!openParent(*directory, text, &next, name)) return CannotCreate;
    ::close(*directory);
    *directory = next;
    if (::fstatat(*directory, name, out, AT_SYMLINK_NOFOLLOW) != 0) return CannotCreate;
    if (!S_ISLNK(out->st_mode)) return S_ISREG(out->st_mode) && sameFile(*out, target) ? Created : CannotCreate;
  }
  return CannotCreate;
}

CreateResult creationFailure(int error) {
  if (error == EACCES || error == EPERM) return Forbidden;
  if (error == ENOSPC || error == EDQUOT) return NoRoom;
  return CannotCreate;
}

// The group of the new file could not be made the input's: its group may
// then have no more rights than everyone has.
mode_t withoutForeignGroup(mode_t mode) { return (mode & ~mode_t(0070)) | (mode & (mode & 0007) << 3); }
}  // namespace

FileHandle openInput(const char* path) {
  // POSIX opens never lock, so other processes may read, write and delete
  // the file. A FIFO without a writer would block the open; it is refused
  // later as a file that cannot be mapped.
  int fd = retried([path] { return ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK); });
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

CreateResult findOutputPlace(const char* path, FileHandle input, OutputPlace* place) {
  struct stat in, out;
  int directory;
  if (::fstat(int(input.value), &in) != 0 || !openParent(AT_FDCWD, path, &directory, pending.target)) return CannotCreate;
  *place = OutputPlace{directory, false};
  CreateResult found = Created;
  if (::fstatat(directory, pending.target, &out, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) found = CannotCreate;
  } else {
    if (S_ISLNK(out.st_mode)) found = followOutputLink(&directory, pending.target, &out);
    place->directory = directory;
    // Nothing but a regular file is ever replaced. A read-only one is, as a
    // forced zstd or xz would replace it: the rename needs only the directory.
    if (found == Created && sameFile(out, in)) found = SameAsInput;
    if (found == Created && !S_ISREG(out.st_mode)) found = CannotCreate;
    place->existing = found == Created;
  }
  if (found != Created) closePlace(place);
  return found;
}

CreateResult createTemporary(OutputPlace* place, FileHandle* file) {
  // ".NAME.packtool-XXXXXX": hidden, and a name no user would pick; NAME is
  // cut so that the whole stays within a directory entry's limit.
  char name[NAME_MAX + 1];
  const size_t kept = ::strnlen(pending.target, 200);
  name[0] = '.';
  ::memcpy(name + 1, pending.target, kept);
  char* suffix = name + 1 + kept;
  ::memcpy(suffix, ".packtool-", 10);
  suffix += 10;
  static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    uint8_t draw[6];
    if (::getrandom(draw, sizeof draw, GRND_NONBLOCK) != sizeof draw) {
      const uint64_t mixed = uint64_t(::getpid()) * 0x9E3779B97F4A7C15u + uint64_t(::clock()) + uint64_t(attempt);
      for (size_t i = 0; i < sizeof draw; ++i) draw[i] = uint8_t(mixed >> (8 * i));
    }
    for (size_t i = 0; i < sizeof draw; ++i) suffix[i] = letters[draw[i] % (sizeof letters - 1)];
    suffix[sizeof draw] = 0;
    // The file is created and its name published to the handlers with the
    // handled signals held, so that a handler finds either no file or the
    // whole name of the one created.
    SignalsHeld held;
    const int fd = retried(
        [place, &name] { return ::openat(int(place->directory), name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600); });
    if (fd >= 0) {
      ::memcpy(pending.name, name, sizeof name);
      pending.directory = int(place->directory);
      pending.state = TemporaryFile;
      *file = FileHandle{fd};
      return Created;
    }
    if (errno != EEXIST) return creationFailure(errno);
  }
  return CannotCreate;
}

CreateResult openInPlace(OutputPlace* place, FileHandle input, FileHandle* file) {
  struct stat in, out;
  const int fd =
      retried([place] { return ::openat(int(place->directory), pending.target, O_RDWR | O_NOFOLLOW | O_CLOEXEC); });
  if (fd < 0) return CannotCreate;
  // Replaced since it was looked at, it is no longer what was checked.
  if (::fstat(int(input.value), &in) != 0 || ::fstat(fd, &out) != 0 || !S_ISREG(out.st_mode) || sameFile(out, in)) {
    ::close(fd);
    return CannotCreate;
  }
  {
    SignalsHeld held;
    pending.descriptor = fd;
    pending.state = InPlace;
  }
  *file = FileHandle{fd};
  if (retried([fd] { return ::ftruncate(fd, 0); }) != 0) {
    removeOutput(place);
    ::close(fd);
    return CannotCreate;
  }
  return Created;
}

void copyAttributes(FileHandle output, FileHandle input) {
  const int fd = int(output.value);
  struct stat in;
  if (::fstat(int(input.value), &in) != 0) return;
  // Owner, mode and times follow the input; where the input's group cannot
  // be given, that group's bits are cut to what everyone has. A file system
  // that refuses modes, owners or times (vfat, some network and FUSE ones)
  // still takes the file: it keeps the owner-only mode it was created with,
  // which no one else can read, and the run goes on.
  mode_t mode = in.st_mode & 0777;
  if (retried([fd, &in] { return ::fchown(fd, in.st_uid, in.st_gid); }) != 0 &&
      retried([fd, &in] { return ::fchown(fd, uid_t(-1), in.st_gid); }) != 0)
    mode = withoutForeignGroup(mode);
  (void)!retried([fd, mode] { return ::fchmod(fd, mode); });
  const timespec times[2] = {in.st_atim, in.st_mtim};
  (void)!retried([fd, &times] { return ::futimens(fd, times); });
}

bool flushFile(FileHandle file) {
  return retried([file] { return ::fdatasync(int(file.value)); }) == 0;
}

PlaceResult placeTemporary(OutputPlace* place) {
  SignalsHeld held;
  if (pending.state == InPlace) {
    pending.state = Placed;  // written in place: already there
    return PlacedDurably;
  }
  if (pending.state != TemporaryFile) return PlaceFailed;
  const int directory = int(place->directory);
  if (retried([directory] { return ::renameat(directory, pending.name, directory, pending.target); }) != 0) {
    retried([directory] { return ::unlinkat(directory, pending.name, 0); });
    pending.state = NoOutput;
    return PlaceFailed;
  }
  // The new file is at OUTPUT; the directory is flushed so that the rename
  // itself survives a crash. A failed flush (EIO, no room for the journal)
  // leaves the new file in place, but which of the two files a crash would
  // leave there is unknown: the run reports it, as zstd and xz report a
  // failed flush. A file system that has no directory flush to offer
  // (EINVAL) has nothing more to give, and the rename is as durable as it
  // makes it.
  pending.state = Placed;
  if (retried([directory] { return ::fsync(directory); }) == 0 || errno == EINVAL || errno == EOPNOTSUPP)
    return PlacedDurably;
  pending.state = Unflushed;
  return PlacedNotFlushed;
}

void removeOutput(OutputPlace*) {
  SignalsHeld held;
  discardPending(pending);
}

void closePlace(OutputPlace* place) {
  if (place->directory < 0) return;
  // The handlers no longer need the directory once the output is settled.
  if (pending.state == NoOutput || pending.state == Placed || pending.state == Unflushed) pending.directory = -1;
  ::close(int(place->directory));
  place->directory = -1;
}

bool failedForMemory() { return errno == ENOMEM; }

void catchEndingSignals() { installHandlers(); }

uint64_t stackLeft() {
  // A thread's stack stays where it is while the thread lives, and asking
  // for it reads /proc/self/maps on the main thread: asked once per thread.
  // The main thread's stack is reported up to the limit in force then,
  // which it grows into.
  thread_local uintptr_t bottom = 0;
  if (bottom == 0) {
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) return 0;
    void* low = nullptr;
    size_t size = 0;
    pthread_attr_getstack(&attributes, &low, &size);
    pthread_attr_destroy(&attributes);
    bottom = reinterpret_cast<uintptr_t>(low);
  }
  const uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  return here > bottom ? here - bottom : 0;
}

bool seekFile(FileHandle file, int64_t distance, SeekMethod method, uint64_t* position) {
  static const int whence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
  const off_t reached = ::lseek(int(file.value), off_t(distance), whence[method]);
  if (reached < 0) return false;
  if (position != nullptr) *position = uint64_t(reached);
  return true;
}

uint32_t readFile(FileHandle file, uint8_t* area, uint32_t n) {
  const ssize_t count = retried([file, area, n] { return ::read(int(file.value), area, n); });
  return count < 0 ? 0 : uint32_t(count);
}

namespace {

/// Whether a file may be grown to size bytes within the process's file-size
/// limit. Past it the kernel raises SIGXFSZ, whose default ends the process:
/// the programs ignore it and see EFBIG, but a host of the library may not,
/// so the limit is asked first and the growth refused as the kernel would.
bool withinFileSizeLimit(uint64_t size) {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return true;
  if (size <= uint64_t(limit.rlim_cur)) return true;
  errno = EFBIG;
  return false;
}

}  // namespace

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
    if (!withinFileSizeLimit(size)) return none;
    int reserved;
    do reserved = ::posix_fallocate(int(file.value), 0, off_t(size));  // gives its error, not -1
    while (reserved == EINTR);
    errno = reserved;
    if (reserved != 0 && reserved != EOPNOTSUPP && reserved != EINVAL) return none;
    if (reserved != 0 && retried([file, size] { return ::ftruncate(int(file.value), off_t(size)); }) != 0) return none;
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
  outputView.size = size;
  outputView.start = static_cast<uint8_t*>(view);
  return static_cast<uint8_t*>(view);
}

void releaseView(MappingHandle mapping, uint8_t* view) {
  if (view == outputView.start) outputView.start = nullptr;
  ::munmap(view, size_t(mapping.size));
}

void releaseReadPages(const uint8_t* from, const uint8_t* to) {
  const uintptr_t page = uintptr_t(::sysconf(_SC_PAGESIZE));
  const uintptr_t first = (reinterpret_cast<uintptr_t>(from) + page - 1) & ~(page - 1);
  const uintptr_t last = reinterpret_cast<uintptr_t>(to) & ~(page - 1);
  // Of a shared file view, this drops only the process's page table entries.
  if (first < last) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

void releaseMapping(MappingHandle) {
  // An mmap needs no object of its own beside the view.
}

bool cutFile(FileHandle file, uint64_t length) {
  return retried([file, length] { return ::ftruncate(int(file.value), off_t(length)); }) == 0;
}

void closeFile(FileHandle file) {
  // Never made again after EINTR: Linux has released the descriptor by
  // then, and a second close could close another one opened meanwhile.
  // Nothing is lost: the data was flushed before, where it counts.
  if (file.value >= 0) ::close(int(file.value));
}

void endProcess(int status) { ::_exit(status); }

void catchMappingFaults(int inputStatus, int outputStatus) {
  inputFaultStatus = inputStatus;
  outputFaultStatus = outputStatus;
  handled = &pending;
  handledView = &outputView;
  struct sigaction action {};
  action.sa_sigaction = onBusError;
  action.sa_flags = SA_ONSTACK | SA_SIGINFO;
  action.sa_mask = endingSet();
  sigaction(SIGBUS, &action, nullptr);
}

const MeasureOps platformMeasureOps = {seekFile, readFile};
