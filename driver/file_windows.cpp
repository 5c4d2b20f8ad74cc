// File and mapping operations on Windows, straight over kernel32's wide
// calls; the output is written under a temporary name, marked for deletion
// until it is moved into place.
#include <windows.h>

#include <cwchar>  // wmemcpy, wcsncmp, wcschr

#include "driver/file_access.h"
#include "driver/windows_names.h"

namespace {
// Others may keep reading, writing and deleting both files while we hold them.
constexpr DWORD shareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

/// UTF-16 units of OUTPUT's name kept in the temporary name: with the
/// prefix and suffix it stays well within a name's 255 units.
constexpr size_t keptNameUnits = 200;

/// UTF-16 units the temporary name adds to the kept name at the most:
/// ".", ".packtool-", two 8-digit numbers and the dash between them.
constexpr size_t addedNameUnits = 28;

int inputFaultStatus = 0;   ///< exit status for a fault on the input's pages, set by catchMappingFaults
int outputFaultStatus = 0;  ///< exit status for a fault on the output's pages, set by catchMappingFaults

/// A view the fault handler tells apart: where it starts and how far it reaches.
struct ViewRange {
  const uint8_t* volatile start;  ///< the view's first byte; null when none is mapped
  volatile uint64_t size;         ///< bytes it covers
};
// A thread's own, as the fault handler runs on the faulting thread.
thread_local ViewRange inputView = {nullptr, 0};   ///< the read-only view mapped last (the input's)
thread_local ViewRange outputView = {nullptr, 0};  ///< the writable view mapped last (the output's)

/// How the output of the run is written, for whatever must discard it.
enum OutputState : LONG {
  NoOutput,       ///< nothing created, or already committed or discarded
  TemporaryFile,  ///< pendingFile is a new file, marked for deletion, to be moved to finalPath
  InPlace,        ///< the output is finalPath itself, emptied
  Committing,     ///< the temporary file is being moved into place
  Placed,         ///< the new file is at finalPath: the run is done whatever happens next
};

// The output of the run on this thread: a thread makes one run at a time,
// so library calls on other threads have outputs of their own. The state is
// shared with the console handler's thread, hence changed by exchange.
thread_local volatile LONG outputState = NoOutput;
thread_local WidePath pendingPath;          ///< the temporary file's path, as the calls take it
thread_local WidePath finalPath;            ///< the path the output goes to, as the calls take it
thread_local HANDLE pendingFile = nullptr;  ///< the temporary file while it exists
thread_local HANDLE inPlaceFile = nullptr;  ///< the output when it is written in place
/// The state the console handler reads, on a thread of its own: that of the
/// thread that installed it, a program's only one. A library installs none.
volatile LONG* volatile handledState = nullptr;

/// The attributes of a replaced OUTPUT that its new file takes over, as
/// POSIX keeps a file's mode: hidden and system. Whether a file shows in a
/// listing, or counts as the system's own, is its place's, not its content's.
constexpr DWORD keptAttributeBits = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
thread_local DWORD keptAttributes = 0;  ///< those of keptAttributeBits the replaced OUTPUT has, for this thread's run

// Whether the system deletes the file when its last handle closes, the
// process's end included, however it ends: killed, it leaves nothing.
// FILE_FLAG_DELETE_ON_CLOSE would do the same but cannot be taken back.
bool markForDeletion(HANDLE file, bool deleted) {
  FILE_DISPOSITION_INFO disposition{BOOLEAN(deleted)};
  return SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition) != 0;
}

// The temporary file is marked for deletion from its creation on, so
// giving it up needs no call: it goes when the process lets go of it.
void discardPending(volatile LONG* state) { InterlockedCompareExchange(state, NoOutput, TemporaryFile); }

// Ctrl-C, Ctrl-Break and a closed console end the run as SIGINT, SIGBREAK
// and SIGHUP would, with the output path left as it was.
BOOL WINAPI onConsoleEvent(DWORD event) {
  const UINT status = event == CTRL_C_EVENT ? 128 + 2 : event == CTRL_BREAK_EVENT ? 128 + 21 : 128 + 1;
  discardPending(handledState);
  // A move already under way is let finish: the output is then whole, and
  // the status says so.
  while (*handledState == Committing) Sleep(1);
  ExitProcess(*handledState == Placed ? 0 : status);
}

void catchInterrupts() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  handledState = &outputState;
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

/// Writes value in hexadecimal at op; returns the end.
wchar_t* writeHex(wchar_t* op, uint32_t value) {
  int shift = 28;
  while (shift > 0 && (value >> shift) == 0) shift -= 4;
  for (; shift >= 0; shift -= 4) *op++ = L"0123456789abcdef"[(value >> shift) & 15];
  return op;
}

// Composes the temporary path for attempt: beside finalPath, under a name
// no user would pick, ".NAME.packtool-PID-COUNT". The scan and the cut work
// on UTF-16 units, and the cut never splits a surrogate pair. False when
// the path does not fit.
bool temporaryName(WidePath* name, unsigned attempt) {
  // finalPath is absolute, so its last backslash ends its folder.
  size_t directory = 0;
  for (size_t i = 0; i < finalPath.length; ++i)
    if (finalPath.units[i] == L'\\') directory = i + 1;
  size_t kept = finalPath.length - directory;
  if (kept > keptNameUnits) kept = keptNameUnits;
  if (kept > 0 && finalPath.units[directory + kept - 1] >= 0xD800 && finalPath.units[directory + kept - 1] <= 0xDBFF)
    --kept;
  static thread_local WidePath composed;
  if (directory + kept + addedNameUnits >= widePathUnits) return false;
  wchar_t* op = composed.units;
  op = std::wmemcpy(op, finalPath.units, directory) + directory;
  *op++ = L'.';
  op = std::wmemcpy(op, finalPath.units + directory, kept) + kept;
  op = std::wmemcpy(op, L".packtool-", 10) + 10;
  op = writeHex(op, uint32_t(GetCurrentProcessId()));
  *op++ = L'-';
  op = writeHex(op, uint32_t(GetTickCount() + attempt));
  *op = 0;
  // The folder's part was resolved already; the prefix is added if the
  // longer name needs it.
  return systemPath(composed.units, name);
}

CreateResult creationFailure(DWORD error) {
  if (error == ERROR_ACCESS_DENIED) return Forbidden;
  if (error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL) return NoRoom;
  return CannotCreate;
}

bool sameFile(HANDLE a, HANDLE b) {
  BY_HANDLE_FILE_INFORMATION x, y;
  return GetFileInformationByHandle(a, &x) && GetFileInformationByHandle(b, &y) &&
         x.dwVolumeSerialNumber == y.dwVolumeSerialNumber && x.nFileIndexHigh == y.nFileIndexHigh &&
         x.nFileIndexLow == y.nFileIndexLow;
}

HANDLE handleOf(FileHandle file) { return reinterpret_cast<HANDLE>(file.value); }

/// Whether the resolved path names an alternate data stream of a file
/// ("out.pt:evil", "in.bin::$DATA"): a colon anywhere but a drive's own. On
/// NTFS such a name opens, or creates, a stream inside the file before it,
/// and the temporary name beside it would be a stream of a new file left
/// behind; no such name is taken, the main stream's spelled-out form either.
bool namesStream(const WidePath& path) {
  const wchar_t* units = path.units;
  size_t from = 0;
  if (std::wcsncmp(units, L"\\\\?\\", 4) == 0 || std::wcsncmp(units, L"\\\\.\\", 4) == 0) from = 4;
  const wchar_t drive = wchar_t(units[from] | 0x20);
  if (drive >= L'a' && drive <= L'z' && units[from + 1] == L':') from += 2;
  return std::wcschr(units + from, L':') != nullptr;
}

// Both failure values of CreateFileW become the interface's -1.
FileHandle fileFrom(HANDLE handle) {
  if (handle == INVALID_HANDLE_VALUE || handle == nullptr) return FileHandle{-1};
  return FileHandle{reinterpret_cast<intptr_t>(handle)};
}

// Sets the file's end at length; on Windows this also allocates its storage.
bool setLength(HANDLE file, uint64_t length) {
  return seekFile(FileHandle{reinterpret_cast<intptr_t>(file)}, int64_t(length), SeekBegin, nullptr) &&
         SetEndOfFile(file) != 0;
}

bool within(const ViewRange& view, uintptr_t address) {
  const uintptr_t start = reinterpret_cast<uintptr_t>(view.start);
  return view.start != nullptr && address >= start && address - start < view.size;
}

// A view whose file can no longer be read or written (a network file gone,
// a volume full, a file cut short) raises an in-page error at the faulting
// access; Wine raises an access violation there instead, which no correct
// access to a mapped view can raise, so that one counts too within the two
// views. The process then ends at once: ExitProcess would run every
// library's detach and the runtime's exit handlers from inside the fault.
LONG CALLBACK onMappingFault(EXCEPTION_POINTERS* exception) {
  const EXCEPTION_RECORD& record = *exception->ExceptionRecord;
  if (record.ExceptionCode != EXCEPTION_IN_PAGE_ERROR && record.ExceptionCode != EXCEPTION_ACCESS_VIOLATION)
    return EXCEPTION_CONTINUE_SEARCH;
  const uintptr_t address = record.NumberParameters >= 2 ? uintptr_t(record.ExceptionInformation[1]) : 0;
  const bool output = within(outputView, address);
  if (record.ExceptionCode == EXCEPTION_ACCESS_VIOLATION && !output && !within(inputView, address))
    return EXCEPTION_CONTINUE_SEARCH;
  discardPending(&outputState);  // the faulting thread's own output
  TerminateProcess(GetCurrentProcess(), UINT(output ? outputFaultStatus : inputFaultStatus));
  return EXCEPTION_CONTINUE_SEARCH;  // not reached: the process is gone
}

/// Zeros written over a new stretch of the output, to make its file system
/// allocate it; never written to itself.
uint8_t zeros[256 << 10];

// Makes the file's storage from its old length up to length its own, so
// that a full volume fails here and never as a fault on a write through the
// view. Setting the end of a file on NTFS allocates it already, which the
// file's allocation size then shows; a file system that extends a file
// sparsely (Wine's, over any Linux one) gets the new stretch written with
// zeros. Nothing of what lies below the old length is touched: that is
// where the run's bytes are.
bool reserveStorage(HANDLE file, uint64_t from, uint64_t length) {
  FILE_STANDARD_INFO standard;
  if (GetFileInformationByHandleEx(file, FileStandardInfo, &standard, sizeof standard) &&
      uint64_t(standard.AllocationSize.QuadPart) >= length)
    return true;
  for (uint64_t at = from; at < length;) {
    const DWORD n = DWORD(length - at < sizeof zeros ? length - at : sizeof zeros);
    OVERLAPPED position{};
    position.Offset = DWORD(at);
    position.OffsetHigh = DWORD(at >> 32);
    DWORD written = 0;
    if (!WriteFile(file, zeros, n, &written, &position)) return false;
    if (written == 0) {
      SetLastError(ERROR_DISK_FULL);
      return false;
    }
    at += written;
  }
  return true;
}
}  // namespace

FileHandle openInput(const char* path) {
  static thread_local WidePath input;
  if (!systemPath(path, &input) || namesStream(input)) return FileHandle{-1};
  return fileFrom(CreateFileW(input.units, GENERIC_READ, shareAll, nullptr, OPEN_EXISTING, 0, nullptr));
}

bool isMappableFile(FileHandle file) { return GetFileType(handleOf(file)) == FILE_TYPE_DISK; }

bool reserveStack(uint64_t) {
  // The reserve is fixed when the program is linked (2 MiB).
  return true;
}

CreateResult findOutputPlace(const char* path, FileHandle input, OutputPlace* place) {
  *place = OutputPlace{-1, false};
  keptAttributes = 0;
  if (!systemPath(path, &finalPath) || namesStream(finalPath)) return CannotCreate;
  // What the system's own open reaches, a link followed as it follows one,
  // opened for its identity alone, which any file and folder allows.
  HANDLE probe = CreateFileW(finalPath.units, 0, shareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (probe == INVALID_HANDLE_VALUE) {
    // Nothing there is a new file's place; a link that leads nowhere is
    // left alone, as on POSIX.
    if (GetLastError() != ERROR_FILE_NOT_FOUND) return CannotCreate;
    return GetFileAttributesW(finalPath.units) == INVALID_FILE_ATTRIBUTES ? Created : CannotCreate;
  }
  BY_HANDLE_FILE_INFORMATION information;
  const bool regular = GetFileInformationByHandle(probe, &information) &&
                       (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
                       GetFileType(probe) == FILE_TYPE_DISK;
  const bool same = sameFile(probe, handleOf(input));
  // The file reached is replaced where it is, in its own folder, so that a
  // link at OUTPUT stays and names the new file.
  static thread_local WidePath reached;
  const DWORD n = regular ? GetFinalPathNameByHandleW(probe, reached.units, DWORD(widePathUnits), 0) : 0;
  CloseHandle(probe);
  if (same) return SameAsInput;
  if (!regular) return CannotCreate;
  if (n > 0 && n < widePathUnits) {
    reached.length = n;
    finalPath = reached;
  } else if ((GetFileAttributesW(finalPath.units) & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    // A volume without a drive letter has no such path. OUTPUT's own name
    // serves, unless it is a link, which would be replaced itself.
    return CannotCreate;
  }
  place->existing = true;
  keptAttributes = information.dwFileAttributes & keptAttributeBits;
  return Created;
}

CreateResult createTemporary(OutputPlace*, FileHandle* file) {
  static thread_local WidePath name;
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    if (!temporaryName(&name, attempt)) return CannotCreate;
    // DELETE access, to clear the mark before the move.
    HANDLE created = CreateFileW(name.units, GENERIC_READ | GENERIC_WRITE | DELETE, shareAll, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    if (created == INVALID_HANDLE_VALUE) {
      if (GetLastError() != ERROR_FILE_EXISTS) return creationFailure(GetLastError());
      continue;
    }
    // Without the mark a killed run would leave the file behind: such a
    // file system gets no output, and the file goes at once.
    if (!markForDeletion(created, true)) {
      CloseHandle(created);
      DeleteFileW(name.units);
      return CannotCreate;
    }
    // Published whole: the console handler runs on a thread of its own.
    pendingPath = name;
    pendingFile = created;
    InterlockedExchange(&outputState, TemporaryFile);
    *file = fileFrom(created);
    return Created;
  }
  return CannotCreate;
}

CreateResult openInPlace(OutputPlace*, FileHandle input, FileHandle* file) {
  HANDLE opened =
      CreateFileW(finalPath.units, GENERIC_READ | GENERIC_WRITE, shareAll, nullptr, OPEN_EXISTING, 0, nullptr);
  if (opened == INVALID_HANDLE_VALUE) return CannotCreate;
  inPlaceFile = opened;
  InterlockedExchange(&outputState, InPlace);
  if (!sameFile(opened, handleOf(input)) && setLength(opened, 0)) {
    *file = fileFrom(opened);
    return Created;
  }
  InterlockedExchange(&outputState, NoOutput);
  CloseHandle(opened);
  return CannotCreate;
}

void copyAttributes(FileHandle output, FileHandle input) {
  FILETIME created, accessed, written;
  if (GetFileTime(handleOf(input), &created, &accessed, &written))
    SetFileTime(handleOf(output), nullptr, &accessed, &written);
  // A file written in place has its own already. Times of 0 leave the
  // times just set as they are; a file system that keeps no such bits
  // still takes the file.
  BY_HANDLE_FILE_INFORMATION information;
  if (keptAttributes != 0 && outputState == TemporaryFile &&
      GetFileInformationByHandle(handleOf(output), &information)) {
    FILE_BASIC_INFO basic{};
    basic.FileAttributes =
        (information.dwFileAttributes & ~DWORD(FILE_ATTRIBUTE_NORMAL | keptAttributeBits)) | keptAttributes;
    SetFileInformationByHandle(handleOf(output), FileBasicInfo, &basic, sizeof basic);
  }
}

bool flushFile(FileHandle file) { return FlushFileBuffers(handleOf(file)) != 0; }

PlaceResult placeTemporary(OutputPlace*) {
  if (InterlockedCompareExchange(&outputState, Placed, InPlace) == InPlace) return PlacedDurably;  // already there
  if (InterlockedCompareExchange(&outputState, Committing, TemporaryFile) != TemporaryFile) {
    Sleep(INFINITE);  // the console handler took it and ends the process
  }
  // Only from here to the move's end can a killed run leave the file.
  bool placed = markForDeletion(pendingFile, false);
  if (placed)
    placed = MoveFileExW(pendingPath.units, finalPath.units, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
  if (!placed) markForDeletion(pendingFile, true);
  InterlockedExchange(&outputState, placed ? Placed : NoOutput);
  // The move writes through: it is on the disk once it has succeeded.
  return placed ? PlacedDurably : PlaceFailed;
}

void removeOutput(OutputPlace*) {
  if (InterlockedCompareExchange(&outputState, NoOutput, InPlace) == InPlace) {
    setLength(inPlaceFile, 0);
    return;
  }
  discardPending(&outputState);
}

void closePlace(OutputPlace*) {
  // Names on Windows are whole paths: there is no directory handle.
}

void catchEndingSignals() { catchInterrupts(); }

uint64_t stackLeft() {
  ULONG_PTR low = 0, high = 0;
  GetCurrentThreadStackLimits(&low, &high);
  const ULONG_PTR here = reinterpret_cast<ULONG_PTR>(__builtin_frame_address(0));
  return here > low ? here - low : 0;
}

bool failedForMemory() {
  const DWORD error = GetLastError();
  return error == ERROR_NOT_ENOUGH_MEMORY || error == ERROR_OUTOFMEMORY || error == ERROR_COMMITMENT_LIMIT;
}

bool seekFile(FileHandle file, int64_t distance, SeekMethod method, uint64_t* position) {
  static const DWORD origin[] = {FILE_BEGIN, FILE_CURRENT, FILE_END};
  // The call takes and gives 64 bits as two halves; an all-ones low half is
  // a failure only when the last error says so.
  LONG high = LONG(distance >> 32);
  SetLastError(NO_ERROR);
  const DWORD low = SetFilePointer(handleOf(file), LONG(uint32_t(distance)), &high, origin[method]);
  if (low == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR) return false;
  if (position != nullptr) *position = uint64_t(uint32_t(high)) << 32 | low;
  return true;
}

uint32_t readFile(FileHandle file, uint8_t* area, uint32_t n) {
  DWORD count = 0;
  ReadFile(handleOf(file), area, n, &count, nullptr);
  return count;
}

MappingHandle createMapping(FileHandle file, uint64_t size, bool writable) {
  const MappingHandle none{file, 0, writable, 0};
  if (size == 0) return none;  // CreateFileMappingW would take 0 as "the whole file"
  // Reserve the output's storage before mapping it, so that a full disk
  // fails here instead of as an in-page error during the run.
  if (writable) {
    LARGE_INTEGER old;
    if (!GetFileSizeEx(handleOf(file), &old)) return none;
    if (uint64_t(old.QuadPart) < size &&
        (!setLength(handleOf(file), size) || !reserveStorage(handleOf(file), uint64_t(old.QuadPart), size)))
      return none;
  }
  HANDLE mapping = CreateFileMappingW(handleOf(file), nullptr, writable ? PAGE_READWRITE : PAGE_READONLY,
                                      DWORD(size >> 32), DWORD(size), nullptr);
  if (mapping == nullptr) return none;
  return MappingHandle{file, size, writable, reinterpret_cast<intptr_t>(mapping)};
}

uint8_t* mapView(MappingHandle mapping) {
  if (mapping.size == 0) return nullptr;
  void* view = MapViewOfFile(reinterpret_cast<HANDLE>(mapping.object), mapping.writable ? FILE_MAP_WRITE : FILE_MAP_READ,
                             0, 0, 0);
  if (view != nullptr) {
    ViewRange& range = mapping.writable ? outputView : inputView;
    range.size = mapping.size;
    range.start = static_cast<const uint8_t*>(view);
  }
  return static_cast<uint8_t*>(view);
}

void releaseView(MappingHandle mapping, uint8_t* view) {
  ViewRange& range = mapping.writable ? outputView : inputView;
  if (range.start == view) range.start = nullptr;
  UnmapViewOfFile(view);
}

void releaseReadPages(const uint8_t* from, const uint8_t* to) {
  SYSTEM_INFO system;
  GetSystemInfo(&system);
  const uintptr_t page = system.dwPageSize;
  const uintptr_t first = (reinterpret_cast<uintptr_t>(from) + page - 1) & ~(page - 1);
  const uintptr_t last = reinterpret_cast<uintptr_t>(to) & ~(page - 1);
  // Pages that are not locked, unlocked, leave the working set; the call
  // then reports ERROR_NOT_LOCKED, which is what is wanted here.
  if (first < last) VirtualUnlock(reinterpret_cast<void*>(first), SIZE_T(last - first));
}

void releaseMapping(MappingHandle mapping) { CloseHandle(reinterpret_cast<HANDLE>(mapping.object)); }

bool cutFile(FileHandle file, uint64_t length) { return setLength(handleOf(file), length); }

void closeFile(FileHandle file) {
  if (file.value >= 0) CloseHandle(handleOf(file));
}

void endProcess(int status) { ExitProcess(UINT(status)); }

void catchMappingFaults(int inputStatus, int outputStatus) {
  inputFaultStatus = inputStatus;
  outputFaultStatus = outputStatus;
  // First in line, so that no frame-based handler sees the fault and no
  // unwind walks the copied coroutine stacks.
  AddVectoredExceptionHandler(1, onMappingFault);
}

const MeasureOps platformMeasureOps = {seekFile, readFile};
