// A fault on a mapped file's page ends the process with the status the
// driver chose; any other fault is passed on untouched.
// portable: needs no POSIX call, so the Windows build runs it too.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>

#include <cstring>  // memcpy
#include <string>
#else
#include <unistd.h>

#include <csignal>
#include <cstdlib>  // mkstemp
#endif

#include "driver/file_access.h"

namespace {

constexpr int faultStatus = 8;   ///< what the driver asks for
constexpr int outputFaultStatus = 4;  ///< what the driver asks for where the page is the output's
constexpr int cutRefused = 10;        ///< the system refused to cut a mapped file short: nothing to fault on
constexpr int passedOnStatus = 9;  ///< what the test's own last-resort handler exits with

#ifdef _WIN32
/// The path of the file newFile made last.
wchar_t lastPath[MAX_PATH + 1];

/// A new file of the test's own, open for reading and writing, removed
/// when the process ends.
FileHandle newFile(const wchar_t* name) {
  wchar_t folder[MAX_PATH + 1];
  wchar_t* const path = lastPath;
  GetTempPathW(MAX_PATH + 1, folder);
  GetTempFileNameW(folder, name, 0, path);
  HANDLE file = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, CREATE_ALWAYS, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  return FileHandle{file == INVALID_HANDLE_VALUE ? -1 : reinterpret_cast<intptr_t>(file)};
}

// Cuts the mapped file newFile made last to nothing, as another process
// could. Windows refuses that while a view is mapped, and so does Wine; but
// under Wine a Linux program can, started as Wine starts one, by its Linux
// path. False where the file stays whole.
bool cutUnderView(FileHandle file) {
  if (cutFile(file, 0)) return true;
  using LinuxName = char*(CDECL*)(const wchar_t*);
  const FARPROC found = GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name");
  LinuxName linuxName = nullptr;
  std::memcpy(&linuxName, &found, sizeof linuxName);  // one function pointer type to another, without a cast
  const char* name = linuxName == nullptr ? nullptr : linuxName(lastPath);
  if (name == nullptr) return false;
  std::wstring line = L"/usr/bin/truncate -s 0 \"";
  for (; *name != 0; ++name) line += wchar_t(uint8_t(*name));
  line += L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
    return false;
  // Wine's handle to a Linux process neither waits for it nor gives its
  // status: the file's length tells when the cut is done.
  LARGE_INTEGER length{};
  for (int wait = 0; wait < 10000; ++wait, Sleep(1))
    if (GetFileSizeEx(reinterpret_cast<HANDLE>(file.value), &length) && length.QuadPart == 0) return true;
  return false;
}

// What Windows raises when a mapped page cannot be brought in.
void raiseMappingFault() { RaiseException(EXCEPTION_IN_PAGE_ERROR, 0, 0, nullptr); }

LONG CALLBACK lastResort(EXCEPTION_POINTERS*) { ExitProcess(passedOnStatus); }

// A fault that is not the mapping's, with a handler behind ours that tells
// whether ours let it through.
void raiseOtherFault() {
  AddVectoredExceptionHandler(0, lastResort);
  RaiseException(EXCEPTION_ACCESS_VIOLATION, 0, 0, nullptr);
}
#else
FileHandle newFile(const wchar_t*) {
  char path[] = "/tmp/packtool-fault-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd >= 0) ::unlink(path);
  return FileHandle{fd};
}

bool cutUnderView(FileHandle file) { return cutFile(file, 0); }

// What a POSIX kernel raises when a mapped page has no file behind it.
void raiseMappingFault() { std::raise(SIGBUS); }

void raiseOtherFault() {
  std::signal(SIGSEGV, [](int) { ::_exit(passedOnStatus); });
  std::raise(SIGSEGV);
}
#endif

// The output's status, or on Windows itself (not Wine) the refusal to cut
// a mapped file, which leaves nothing to fault on.
bool endedAsAnOutputFault(int status) {
#ifdef _WIN32
  if (testing::ExitedWithCode(cutRefused)(status)) return true;
#endif
  return testing::ExitedWithCode(outputFaultStatus)(status);
}

}  // namespace

TEST(MappingFaultsDeathTest, EndTheProcessWithTheChosenStatus) {
  EXPECT_EXIT(
      {
        catchMappingFaults(faultStatus, outputFaultStatus);
        raiseMappingFault();
      },
      testing::ExitedWithCode(faultStatus), "");
}

TEST(MappingFaultsDeathTest, OtherFaultsArePassedOn) {
  EXPECT_EXIT(
      {
        catchMappingFaults(faultStatus, outputFaultStatus);
        raiseOtherFault();
      },
      testing::ExitedWithCode(passedOnStatus), "");
}

TEST(MappingFaultsDeathTest, AFaultOnTheOutputsPagesEndsWithTheOutputsStatus) {
  // The output's file cut short while its view is mapped: a write finds no
  // page, as one on a full volume would.
  EXPECT_EXIT(
      {
        catchMappingFaults(faultStatus, outputFaultStatus);
        const FileHandle file = newFile(L"out");
        const MappingHandle mapping = createMapping(file, 1 << 20, true);
        uint8_t* view = mapView(mapping);
        if (view == nullptr) endProcess(1);
        view[0] = 1;
        if (!cutUnderView(file)) endProcess(cutRefused);
        static_cast<volatile uint8_t*>(view)[512 << 10] = 1;
        endProcess(1);
      },
      endedAsAnOutputFault, "");
}

#ifdef _WIN32
/// Where a fault of the table below strikes.
enum FaultPlace { OnOutput, OnInput, Elsewhere };

/// A fault as Windows or Wine raises it on a page, and the status it must end with.
struct WindowsFault {
  DWORD code;        ///< the exception raised
  FaultPlace place;  ///< the page it names
  int status;        ///< the exit status the process must give
};

const WindowsFault windowsFaults[] = {
    {EXCEPTION_IN_PAGE_ERROR, OnOutput, outputFaultStatus},     // Windows: the volume full under a write
    {EXCEPTION_ACCESS_VIOLATION, OnOutput, outputFaultStatus},  // Wine's form of the same
    {EXCEPTION_IN_PAGE_ERROR, OnInput, faultStatus},
    {EXCEPTION_ACCESS_VIOLATION, OnInput, faultStatus},
    {EXCEPTION_IN_PAGE_ERROR, Elsewhere, faultStatus},
    {EXCEPTION_ACCESS_VIOLATION, Elsewhere, passedOnStatus},  // a fault of the program's own
};

// Maps an output and an input as the driver does, then raises the row's
// fault on the page it names.
void raiseOnView(const WindowsFault& row) {
  catchMappingFaults(faultStatus, outputFaultStatus);
  AddVectoredExceptionHandler(0, lastResort);
  const FileHandle output = newFile(L"out");
  uint8_t* written = mapView(createMapping(output, 1 << 20, true));
  const FileHandle input = newFile(L"in");
  cutFile(input, 1 << 16);
  const uint8_t* read = mapView(createMapping(input, 1 << 16, false));
  if (written == nullptr || read == nullptr) endProcess(1);
  static int elsewhere;
  const ULONG_PTR address = row.place == OnOutput  ? reinterpret_cast<ULONG_PTR>(written + 4096)
                            : row.place == OnInput ? reinterpret_cast<ULONG_PTR>(read + 4096)
                                                   : reinterpret_cast<ULONG_PTR>(&elsewhere);
  // Written to or read from, the page named, and the failed I/O's status.
  const ULONG_PTR details[3] = {row.place == OnOutput ? 1u : 0u, address, ULONG_PTR(0xC000007FL)};
  RaiseException(row.code, 0, 3, details);
  endProcess(1);
}

TEST(MappingFaultsDeathTest, AFaultOnAViewEndsWithItsFilesStatusOnWindows) {
  for (const WindowsFault& row : windowsFaults) {
    SCOPED_TRACE(std::to_string(row.code) + " at " + std::to_string(row.place));
    EXPECT_EXIT(raiseOnView(row), testing::ExitedWithCode(row.status), "");
  }
}
#endif
