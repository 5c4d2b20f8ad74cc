// File and mapping operations on Windows, straight over kernel32; the
// output is written under a temporary name and moved into place.
#include <windows.h>

#include <cstdio>   // snprintf
#include <cstdlib>  // atexit
#include <cstring>  // strlen, memcpy

#include "driver/file_access.h"

namespace {
// Others may keep reading, writing and deleting both files while we hold them.
constexpr DWORD shareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

int faultStatus = 0;  ///< exit status for an in-page error, set by catchMappingFaults

/// How the output of the run is written, for whatever must discard it.
enum OutputState : LONG {
  NoOutput,       ///< nothing created, or already committed or discarded
  TemporaryFile,  ///< pendingPath is a new file to be moved to finalPath
  InPlace,        ///< the output is finalPath itself, emptied
  Committing,     ///< the temporary file is being moved into place
  Placed,         ///< the new file is at finalPath: the run is done whatever happens next
};

// Shared with the console handler's thread, hence changed by exchange.
volatile LONG outputState = NoOutput;
char pendingPath[MAX_PATH + 64];  ///< the temporary file's path
char finalPath[MAX_PATH];         ///< the path the output goes to
HANDLE inPlaceFile = nullptr;     ///< the output when it is written in place

// Removes the temporary file, even while it is open and mapped: every
// handle shares deletion, so the file goes when the process ends.
void discardPending() {
  if (InterlockedCompareExchange(&outputState, NoOutput, TemporaryFile) == TemporaryFile) DeleteFileA(pendingPath);
}

// Ctrl-C, Ctrl-Break and a closed console end the run as SIGINT, SIGBREAK
// and SIGHUP would, with the output path left as it was.
BOOL WINAPI onConsoleEvent(DWORD event) {
  const UINT status = event == CTRL_C_EVENT ? 128 + 2 : event == CTRL_BREAK_EVENT ? 128 + 21 : 128 + 1;
  discardPending();
  // A move already under way is let finish: the output is then whole, and
  // the status says so.
  while (outputState == Committing) Sleep(1);
  ExitProcess(outputState == Placed ? 0 : status);
}

void discardAtExit() { discardPending(); }

void catchInterrupts() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  std::atexit(discardAtExit);
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

// Composes the temporary name for attempt into name: beside finalPath,
// under a name no user would pick; false when it does not fit.
bool temporaryName(char (&name)[MAX_PATH + 64], unsigned attempt) {
  size_t directory = 0;
  for (size_t i = 0; finalPath[i] != 0; ++i)
    if (finalPath[i] == '/' || finalPath[i] == '\\' || finalPath[i] == ':') directory = i + 1;
  const int n = std::snprintf(name, sizeof name, "%.*s.%.*s.packtool-%lx-%x", int(directory), finalPath, 200,
                              finalPath + directory, GetCurrentProcessId(), unsigned(GetTickCount() + attempt));
  return n >= 0 && size_t(n) < sizeof name;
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

// Both failure values of CreateFileA become the interface's -1.
FileHandle fileFrom(HANDLE handle) {
  if (handle == INVALID_HANDLE_VALUE || handle == nullptr) return FileHandle{-1};
  return FileHandle{reinterpret_cast<intptr_t>(handle)};
}

// Sets the file's end at length; on Windows this also allocates its storage.
bool setLength(HANDLE file, uint64_t length) {
  return seekFile(FileHandle{reinterpret_cast<intptr_t>(file)}, int64_t(length), SeekBegin, nullptr) &&
         SetEndOfFile(file) != 0;
}

// A view whose file can no longer be read or written (a network file gone,
// a volume full) raises an in-page error at the faulting access.
LONG CALLBACK onInPageError(EXCEPTION_POINTERS* exception) {
  if (exception->ExceptionRecord->ExceptionCode == EXCEPTION_IN_PAGE_ERROR) {
    discardPending();
    ExitProcess(UINT(faultStatus));
  }
  return EXCEPTION_CONTINUE_SEARCH;
}
}  // namespace

FileHandle openInput(const char* path) {
  return fileFrom(CreateFileA(path, GENERIC_READ, shareAll, nullptr, OPEN_EXISTING, 0, nullptr));
}

bool isMappableFile(FileHandle file) { return GetFileType(handleOf(file)) == FILE_TYPE_DISK; }

bool reserveStack(uint64_t) {
  // The reserve is fixed when the program is linked (2 MiB).
  return true;
}

CreateResult findOutputPlace(const char* path, FileHandle input, OutputPlace* place) {
  if (path[0] == 0 || std::strlen(path) >= sizeof finalPath) return CannotCreate;
  std::memcpy(finalPath, path, std::strlen(path) + 1);
  *place = OutputPlace{-1, false};
  // The existing file, opened for its identity alone, which any file and
  // folder allows.
  HANDLE probe = CreateFileA(path, 0, shareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (probe == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND ? Created : CannotCreate;
  BY_HANDLE_FILE_INFORMATION information;
  const bool folder = !GetFileInformationByHandle(probe, &information) ||
                      (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  const bool same = sameFile(probe, handleOf(input));
  CloseHandle(probe);
  if (same) return SameAsInput;
  if (folder) return CannotCreate;
  place->existing = true;
  return Created;
}

CreateResult createTemporary(OutputPlace*, FileHandle* file) {
  catchInterrupts();
  char name[MAX_PATH + 64];
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    if (!temporaryName(name, attempt)) return CannotCreate;
    HANDLE created = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, shareAll, nullptr, CREATE_NEW, 0, nullptr);
    if (created != INVALID_HANDLE_VALUE) {
      // Published whole: the console handler runs on a thread of its own.
      std::memcpy(pendingPath, name, sizeof name);
      InterlockedExchange(&outputState, TemporaryFile);
      *file = fileFrom(created);
      return Created;
    }
    if (GetLastError() != ERROR_FILE_EXISTS) return creationFailure(GetLastError());
  }
  return CannotCreate;
}

CreateResult openInPlace(OutputPlace*, FileHandle input, FileHandle* file) {
  HANDLE opened = CreateFileA(finalPath, GENERIC_READ | GENERIC_WRITE, shareAll, nullptr, OPEN_EXISTING, 0, nullptr);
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
}

bool flushFile(FileHandle file) { return FlushFileBuffers(handleOf(file)) != 0; }

bool placeTemporary(OutputPlace*) {
  if (InterlockedCompareExchange(&outputState, Placed, InPlace) == InPlace) return true;  // already there
  if (InterlockedCompareExchange(&outputState, Committing, TemporaryFile) != TemporaryFile) {
    Sleep(INFINITE);  // the console handler took it and ends the process
  }
  const bool placed = MoveFileExA(pendingPath, finalPath, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
  if (!placed) DeleteFileA(pendingPath);
  InterlockedExchange(&outputState, placed ? Placed : NoOutput);
  return placed;
}

void removeOutput(OutputPlace*) {
  if (InterlockedCompareExchange(&outputState, NoOutput, InPlace) == InPlace) {
    setLength(inPlaceFile, 0);
    return;
  }
  discardPending();
}

void closePlace(OutputPlace*) {
  // Names on Windows are whole paths: there is no directory handle.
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
  if (size == 0) return none;  // CreateFileMappingA would take 0 as "the whole file"
  // Reserve the output's storage before mapping it, so that a full disk
  // fails here instead of as an in-page error during the run.
  if (writable && !setLength(handleOf(file), size)) return none;
  HANDLE mapping = CreateFileMappingA(handleOf(file), nullptr, writable ? PAGE_READWRITE : PAGE_READONLY,
                                      DWORD(size >> 32), DWORD(size), nullptr);
  if (mapping == nullptr) return none;
  return MappingHandle{file, size, writable, reinterpret_cast<intptr_t>(mapping)};
}

uint8_t* mapView(MappingHandle mapping) {
  if (mapping.size == 0) return nullptr;
  void* view = MapViewOfFile(reinterpret_cast<HANDLE>(mapping.object), mapping.writable ? FILE_MAP_WRITE : FILE_MAP_READ,
                             0, 0, 0);
  return static_cast<uint8_t*>(view);
}

void releaseView(MappingHandle, uint8_t* view) { UnmapViewOfFile(view); }

void releaseMapping(MappingHandle mapping) { CloseHandle(reinterpret_cast<HANDLE>(mapping.object)); }

bool cutFile(FileHandle file, uint64_t length) { return setLength(handleOf(file), length); }

void closeFile(FileHandle file) {
  if (file.value >= 0) CloseHandle(handleOf(file));
}

void endProcess(int status) { ExitProcess(UINT(status)); }

void catchMappingFaults(int status) {
  faultStatus = status;
  // First in line, so that no frame-based handler sees the fault and no
  // unwind walks the copied coroutine stacks.
  AddVectoredExceptionHandler(1, onInPageError);
}

const MeasureOps platformMeasureOps = {seekFile, readFile};
