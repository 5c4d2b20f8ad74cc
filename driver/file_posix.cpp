// File and mapping operations on POSIX: open, fstat, lseek, read, mmap,
// fallocate and ftruncate stand in for the Windows file and mapping calls.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "driver/file_access.h"

namespace {
uint32_t lastSeekError = 0;  ///< errno of the last failed seek, 0 after a good one
int faultStatus = 0;         ///< exit status for a bus error, set by catchMappingFaults

// A mapped file that shrinks under us, or a write that finds no storage,
// raises SIGBUS at the faulting access; report it instead of dying.
void onBusError(int) { ::_exit(faultStatus); }
}

FileHandle openInput(const char* path) {
  // POSIX opens never lock, so other processes may read, write and delete the file.
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    struct stat st;
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
      ::close(fd);
      fd = -1;
    }
  }
  return FileHandle{fd};
}

CreateResult createOutput(const char* path, FileHandle input, FileHandle* output) {
  // Opened without O_TRUNC so that a path naming the input (directly or
  // through a link) can be refused before anything is emptied.
  int fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return CannotCreate;
  struct stat out, in;
  if (::fstat(fd, &out) != 0 || ::fstat(int(input.value), &in) != 0) {
    ::close(fd);
    return CannotCreate;
  }
  if (out.st_dev == in.st_dev && out.st_ino == in.st_ino) {
    ::close(fd);
    return SameAsInput;
  }
  if (!S_ISREG(out.st_mode) || ::ftruncate(fd, 0) != 0) {
    ::close(fd);
    return CannotCreate;
  }
  *output = FileHandle{fd};
  return Created;
}

uint32_t seekFile(FileHandle file, uint32_t low, int32_t* high, SeekMethod method) {
  static const int whence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
  const int64_t distance = int64_t((uint64_t(uint32_t(*high)) << 32) | low);
  const off_t position = ::lseek(int(file.value), off_t(distance), whence[method]);
  if (position < 0) {
    lastSeekError = uint32_t(errno);
    return invalidSetFilePointer;
  }
  lastSeekError = 0;
  *high = int32_t(uint64_t(position) >> 32);
  return uint32_t(uint64_t(position));
}

uint32_t lastError() { return lastSeekError; }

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

const MeasureOps platformMeasureOps = {seekFile, lastError, readFile};
