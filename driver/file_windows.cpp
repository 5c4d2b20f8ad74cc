// File and mapping operations on Windows, straight over kernel32.
#include <windows.h>

#include "driver/file_access.h"

namespace {
// Others may keep reading, writing and deleting both files while we hold them.
constexpr DWORD shareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

int faultStatus = 0;  ///< exit status for an in-page error, set by catchMappingFaults

HANDLE handleOf(FileHandle file) { return reinterpret_cast<HANDLE>(file.value); }

// Both failure values of CreateFileA become the interface's -1.
FileHandle fileFrom(HANDLE handle) {
  if (handle == INVALID_HANDLE_VALUE || handle == nullptr) return FileHandle{-1};
  return FileHandle{reinterpret_cast<intptr_t>(handle)};
}

// Sets the file's end at length; on Windows this also allocates its storage.
bool setLength(HANDLE file, uint64_t length) {
  LONG high = LONG(length >> 32);
  if (SetFilePointer(file, LONG(uint32_t(length)), &high, FILE_BEGIN) == INVALID_SET_FILE_POINTER &&
      GetLastError() != NO_ERROR)
    return false;
  return SetEndOfFile(file) != 0;
}

// A view whose file can no longer be read or written (a network file gone,
// a volume full) raises an in-page error at the faulting access.
LONG CALLBACK onInPageError(EXCEPTION_POINTERS* exception) {
  if (exception->ExceptionRecord->ExceptionCode == EXCEPTION_IN_PAGE_ERROR) ExitProcess(UINT(faultStatus));
  return EXCEPTION_CONTINUE_SEARCH;
}
}  // namespace

FileHandle openInput(const char* path) {
  return fileFrom(CreateFileA(path, GENERIC_READ, shareAll, nullptr, OPEN_EXISTING, 0, nullptr));
}

CreateResult createOutput(const char* path, FileHandle input, FileHandle* output) {
  // CREATE_ALWAYS would empty the file before we could see that it is the
  // input; open it as it is, compare identities, then empty it ourselves.
  HANDLE file = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, shareAll, nullptr, OPEN_ALWAYS, 0, nullptr);
  if (fileFrom(file).value < 0) return CannotCreate;
  BY_HANDLE_FILE_INFORMATION out, in;
  if (!GetFileInformationByHandle(file, &out) || !GetFileInformationByHandle(handleOf(input), &in)) {
    CloseHandle(file);
    return CannotCreate;
  }
  if (out.dwVolumeSerialNumber == in.dwVolumeSerialNumber && out.nFileIndexHigh == in.nFileIndexHigh &&
      out.nFileIndexLow == in.nFileIndexLow) {
    CloseHandle(file);
    return SameAsInput;
  }
  if (!setLength(file, 0)) {
    CloseHandle(file);
    return CannotCreate;
  }
  *output = fileFrom(file);
  return Created;
}

uint32_t seekFile(FileHandle file, uint32_t low, int32_t* high, SeekMethod method) {
  static const DWORD origin[] = {FILE_BEGIN, FILE_CURRENT, FILE_END};
  LONG h = *high;
  const DWORD result = SetFilePointer(handleOf(file), LONG(low), &h, origin[method]);
  *high = h;
  return result;
}

uint32_t lastError() { return GetLastError(); }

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

const MeasureOps platformMeasureOps = {seekFile, lastError, readFile};
