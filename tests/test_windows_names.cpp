// The real programs on Windows (or under Wine) with the names a user types:
// characters that the ANSI code page would turn into others, scripts beyond
// it, paths of any length in every form, and runs that fail or are killed
// while OUTPUT exists.
// portable: a Windows test, run only by the Windows build.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/test_data.h"  // randomBytes

namespace {

/// Status the killed run is ended with, one no run of its own gives.
constexpr UINT killedStatus = 99;

/// Characters of an existing OUTPUT's path in the tests of failed and killed
/// runs: long enough that a temporary name beside it passes MAX_PATH.
constexpr size_t longOutputLength = 250;

/// The path in the form that takes any length: absolute with "\\?\".
std::wstring longForm(const std::wstring& absolute) { return L"\\\\?\\" + absolute; }

/// The folder this test program sits in, without its last backslash.
std::wstring ownFolder() {
  std::vector<wchar_t> path(32768);
  const DWORD n = GetModuleFileNameW(nullptr, path.data(), DWORD(path.size()));
  std::wstring text(path.data(), n);
  return text.substr(0, text.find_last_of(L'\\'));
}

/// One of the two programs, which the build puts one folder above the tests.
std::wstring program(const wchar_t* name) {
  const std::wstring tests = ownFolder();
  return tests.substr(0, tests.find_last_of(L'\\')) + L"\\" + name;
}

/// An argument quoted as the C runtime's command-line parser reads it back.
std::wstring quoted(const std::wstring& argument) {
  std::wstring text = L"\"";
  size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    text.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    text += c;
  }
  text.append(2 * backslashes, L'\\');
  return text + L"\"";
}

/// Starts program with args in folder; the process handle, or null.
HANDLE start(const std::wstring& program, const std::vector<std::wstring>& args, const std::wstring& folder) {
  std::wstring line = quoted(program);
  for (const auto& argument : args) line += L" " + quoted(argument);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, folder.c_str(), &startup,
                      &process))
    return nullptr;
  CloseHandle(process.hThread);
  return process.hProcess;
}

/// Waits for a started process; its exit status.
DWORD finish(HANDLE process) {
  WaitForSingleObject(process, INFINITE);
  DWORD status = 0;
  GetExitCodeProcess(process, &status);
  CloseHandle(process);
  return status;
}

/// Runs program to its end; its exit status, or ~0 when it could not start.
DWORD run(const wchar_t* name, const std::vector<std::wstring>& args, const std::wstring& folder) {
  HANDLE process = start(program(name), args, folder);
  return process == nullptr ? ~DWORD(0) : finish(process);
}

void writeFile(const std::wstring& path, const std::vector<uint8_t>& bytes) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
  DWORD written = 0;
  WriteFile(file, bytes.data(), DWORD(bytes.size()), &written, nullptr);
  CloseHandle(file);
  ASSERT_EQ(written, bytes.size());
}

/// The file's bytes; "absent" when it cannot be opened.
std::vector<uint8_t> readFile(const std::wstring& path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return {'a', 'b', 's', 'e', 'n', 't'};
  std::vector<uint8_t> bytes(GetFileSize(file, nullptr));
  DWORD read = 0;
  ReadFile(file, bytes.data(), DWORD(bytes.size()), &read, nullptr);
  CloseHandle(file);
  bytes.resize(read);
  return bytes;
}

/// The bytes an existing OUTPUT or a look-alike holds before a run.
std::vector<uint8_t> keptBytes(const std::wstring& what) {
  const std::string text = "kept: " + std::to_string(what.size());
  return std::vector<uint8_t>(text.begin(), text.end());
}

/// Names in folder (a long form) that match pattern.
std::vector<std::wstring> matching(const std::wstring& folder, const wchar_t* pattern) {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((folder + L"\\" + pattern).c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    const std::wstring name = found.cFileName;
    if (name != L"." && name != L"..") names.push_back(name);
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return names;
}

/// The temporary files a run left in folder (a long form).
size_t leftovers(const std::wstring& folder) { return matching(folder, L"*.packtool-*").size(); }

void removeTree(const std::wstring& folder) {
  for (const auto& name : matching(folder, L"*")) {
    const std::wstring path = folder + L"\\" + name;
    if (GetFileAttributesW(path.c_str()) & FILE_ATTRIBUTE_DIRECTORY)
      removeTree(path);
    else
      DeleteFileW(path.c_str());
  }
  RemoveDirectoryW(folder.c_str());
}

/// A new, empty folder of this process's own under the temporary folder,
/// removed with all it holds at the test's end; paths are absolute.
struct WorkFolder {
  std::wstring path;  ///< absolute, without a long-form prefix

  WorkFolder() {
    std::vector<wchar_t> temporary(MAX_PATH + 1);
    GetTempPathW(DWORD(temporary.size()), temporary.data());
    path = std::wstring(temporary.data()) + L"packtool-names-" + std::to_wstring(GetCurrentProcessId());
    removeTree(longForm(path));
    CreateDirectoryW(path.c_str(), nullptr);
  }
  ~WorkFolder() { removeTree(longForm(path)); }

  /// A folder inside, created; its absolute path.
  std::wstring folder(const std::wstring& relative) const {
    CreateDirectoryW(longForm(path + L"\\" + relative).c_str(), nullptr);
    return path + L"\\" + relative;
  }
};

// ---- Names the ANSI code page would change ----------------------------------

/// One command line of the table: what the user types and the files that a
/// best-fit conversion of it would reach instead.
struct NameCase {
  const wchar_t* input;                    ///< INPUT as typed, in the run's folder
  const wchar_t* output;                   ///< OUTPUT as typed
  std::vector<const wchar_t*> lookAlikes;  ///< paths from the run's folder that must stay as they were
};

const NameCase nameCases[] = {
    {L"ｆｉｌｅ.dll", L"packed.pt", {L"file.dll"}},  // fullwidth letters
    {L"input.dll", L"ｏｕｔ.pt", {L"out.pt"}},
    {L"input.dll", L"..＼x.pt", {L"..\\x.pt"}},  // fullwidth reverse solidus
    {L"input.dll", L"..／x.pt", {L"..\\x.pt"}},  // fullwidth solidus
    {L"input.dll", L"..∕x.pt", {L"..\\x.pt"}},   // division slash
    {L"input.dll", L"..¥x.pt", {L"..\\x.pt"}},   // the backslash of code page 932
    {L"input.dll", L"..₩x.pt", {L"..\\x.pt"}},   // the backslash of code page 949
    {L"input.dll", L"C：x.pt", {L"x.pt"}},       // fullwidth colon; the run's folder is on C:
    {L"café.dll", L"café.pt", {L"cafe.dll", L"cafe.pt"}},
    {L"файл.dll", L"архив.pt", {}},
    {L"文件.dll", L"压缩.pt", {}},
    {L"📦.dll", L"🗜.pt", {}},
};

TEST(WindowsNames, EachNameReachesExactlyTheFileNamed) {
  const WorkFolder work;
  for (size_t i = 0; i < std::size(nameCases); ++i) {
    const NameCase& row = nameCases[i];
    SCOPED_TRACE(i);
    work.folder(L"case" + std::to_wstring(i));
    const std::wstring folder = work.folder(L"case" + std::to_wstring(i) + L"\\run");
    const std::vector<uint8_t> data = randomBytes(20000 + i, uint32_t(i));
    writeFile(folder + L"\\" + row.input, data);
    for (const wchar_t* lookAlike : row.lookAlikes) writeFile(folder + L"\\" + lookAlike, keptBytes(lookAlike));

    EXPECT_EQ(run(L"packtool.exe", {L"c", row.input, row.output}, folder), 0u);
    EXPECT_EQ(run(L"unpacktool.exe", {L"d", row.output, L"expanded"}, folder), 0u);
    EXPECT_EQ(readFile(folder + L"\\expanded"), data);
    for (const wchar_t* lookAlike : row.lookAlikes)
      EXPECT_EQ(readFile(folder + L"\\" + lookAlike), keptBytes(lookAlike)) << "look-alike changed";
    EXPECT_EQ(leftovers(longForm(folder)) + leftovers(longForm(folder + L"\\..")), 0u);
  }
}

TEST(WindowsNames, RunsUnderTheCodePageAsked) {
  // Set by the build for the runs under a Japanese and a Korean locale, so
  // that those runs show the table above under the code pages whose
  // backslash is another character.
  wchar_t asked[16];
  if (GetEnvironmentVariableW(L"PACKTOOL_CODE_PAGE", asked, 16) == 0) GTEST_SKIP() << "no code page asked";
  EXPECT_EQ(GetACP(), UINT(std::stoul(asked)));
}

TEST(WindowsNames, AnUnpairedSurrogateIsRefused) {
  // No UTF-8 holds it, so the name cannot reach the file layer: it must be
  // refused, never replaced by a name that could be another file's.
  const WorkFolder work;
  const std::wstring folder = work.folder(L"run");
  const std::wstring lone = std::wstring(L"x") + wchar_t(0xD800) + L".pt";
  writeFile(folder + L"\\input", randomBytes(1000, 1));
  EXPECT_EQ(run(L"packtool.exe", {L"c", lone, L"packed"}, folder), 2u);
  EXPECT_EQ(run(L"packtool.exe", {L"c", L"input", lone}, folder), 3u);
  EXPECT_EQ(matching(longForm(folder), L"*"), std::vector<std::wstring>{L"input"});
}

// ---- Names of streams -------------------------------------------------------------

/// Names with a stream part, each refused as INPUT and as OUTPUT.
const wchar_t* const streamNames[] = {L"file:evil", L"file::$DATA", L"file:evil:$DATA", L"file:"};

TEST(WindowsNames, ANameWithAStreamPartIsRefusedBeforeAnythingIsCreated) {
  // On NTFS "out.pt:evil" is a stream of out.pt, and a temporary name beside
  // it a stream of a new file; Wine's file systems may take the colon as
  // part of a name or refuse it. Whichever, nothing may be created.
  const WorkFolder work;
  const std::wstring folder = work.folder(L"run");
  const std::vector<uint8_t> data = randomBytes(5000, 2);
  writeFile(folder + L"\\input", data);
  for (const bool existing : {false, true}) {
    for (const wchar_t* name : streamNames) {
      SCOPED_TRACE(std::string(name, name + wcslen(name)) + (existing ? ", file there" : ""));
      if (existing) writeFile(folder + L"\\file", keptBytes(L"file"));
      EXPECT_EQ(run(L"packtool.exe", {L"c", L"input", name}, folder), 3u);
      EXPECT_EQ(run(L"unpacktool.exe", {L"d", name, L"expanded"}, folder), 2u);
      EXPECT_EQ(run(L"packtool.exe", {L"c", folder + L"\\" + name, L"packed"}, folder), 2u);
      std::vector<std::wstring> left = matching(longForm(folder), L"*");
      std::sort(left.begin(), left.end());
      const std::vector<std::wstring> expected =
          existing ? std::vector<std::wstring>{L"file", L"input"} : std::vector<std::wstring>{L"input"};
      EXPECT_EQ(left, expected);
      if (existing) {
        EXPECT_EQ(readFile(folder + L"\\file"), keptBytes(L"file"));
      }
    }
  }
}

// ---- Attributes of a replaced OUTPUT -------------------------------------------

TEST(WindowsNames, AReplacedOutputKeepsItsHiddenAndSystemAttributes) {
  // As POSIX keeps a file's mode bits: the new file takes the old one's
  // place in listings as well as its name. A new OUTPUT gets neither.
  const WorkFolder work;
  const std::wstring folder = work.folder(L"run");
  const std::vector<uint8_t> data = randomBytes(20000, 4);
  writeFile(folder + L"\\input", data);
  constexpr DWORD bits = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
  for (const DWORD attributes : {DWORD(FILE_ATTRIBUTE_HIDDEN), DWORD(FILE_ATTRIBUTE_SYSTEM), bits, DWORD(0)}) {
    SCOPED_TRACE(attributes);
    for (const auto& [name, args] :
         {std::pair{L"packtool.exe", std::vector<std::wstring>{L"c", L"input", L"out"}},
          std::pair{L"unpacktool.exe", std::vector<std::wstring>{L"d", L"packed", L"out"}}}) {
      const std::wstring out = folder + L"\\out";
      SetFileAttributesW(out.c_str(), FILE_ATTRIBUTE_NORMAL);
      writeFile(out, keptBytes(out));
      ASSERT_TRUE(SetFileAttributesW(out.c_str(), attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes));
      if ((GetFileAttributesW(out.c_str()) & bits) != attributes)
        GTEST_SKIP() << "the file system keeps no such attributes";
      EXPECT_EQ(run(name, args, folder), 0u);
      EXPECT_EQ(GetFileAttributesW(out.c_str()) & bits, attributes);
      EXPECT_EQ(leftovers(longForm(folder)), 0u);
      if (args[0] == L"c") {
        SetFileAttributesW((folder + L"\\packed").c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW((folder + L"\\packed").c_str());
        ASSERT_TRUE(MoveFileW(out.c_str(), (folder + L"\\packed").c_str()));
      } else {
        EXPECT_EQ(readFile(out), data);
      }
    }
  }
  DeleteFileW((folder + L"\\out").c_str());
  EXPECT_EQ(run(L"packtool.exe", {L"c", L"input", L"out"}, folder), 0u);
  EXPECT_EQ(GetFileAttributesW((folder + L"\\out").c_str()) & bits, 0u);
}

// ---- Paths of any length ------------------------------------------------------

/// How a path is written on the command line.
enum PathForm { Relative, Absolute, LongForm };

/// One path of the table: its length in characters as typed, and its form.
struct LengthCase {
  size_t length;  ///< characters of each path on the command line
  PathForm form;  ///< how the paths are written
};

const LengthCase lengthCases[] = {
    {259, Relative}, {259, Absolute}, {259, LongForm}, {260, Relative},  {260, Absolute},  {260, LongForm},
    {300, Relative}, {300, Absolute}, {300, LongForm}, {1000, Relative}, {1000, Absolute}, {1000, LongForm},
};

/// A path of exactly length characters that starts with base: folders of
/// 200 characters, then a file name ending in last. Creates the folders
/// below root (absolute), which base names in its own form.
std::wstring pathOfLength(const std::wstring& root, const std::wstring& base, size_t length, wchar_t last) {
  std::wstring path = base;
  std::wstring folder = root;
  while (length - path.size() > 240) {
    path += std::wstring(200, L'd') + L'\\';
    folder += L"\\" + std::wstring(200, L'd');
    CreateDirectoryW(longForm(folder).c_str(), nullptr);
  }
  return path + std::wstring(length - path.size() - 1, L'n') + last;
}

TEST(WindowsNames, PathsOfAnyLengthInEveryForm) {
  const WorkFolder work;
  for (const LengthCase& row : lengthCases) {
    SCOPED_TRACE(std::to_string(row.length) + " characters, form " + std::to_string(row.form));
    const std::wstring folder = work.folder(std::to_wstring(row.length) + L"-" + std::to_wstring(row.form));
    const std::wstring base = row.form == Relative ? L"" : row.form == Absolute ? folder + L"\\" : longForm(folder) + L"\\";
    const std::wstring input = pathOfLength(folder, base, row.length, L'i');
    const std::wstring packed = pathOfLength(folder, base, row.length, L'p');
    const std::wstring expanded = pathOfLength(folder, base, row.length, L'e');
    ASSERT_EQ(input.size(), row.length);
    // The test reaches the files by their long form, from its own folder.
    const auto reach = [&](const std::wstring& path) {
      return longForm(folder + L"\\" + path.substr(base.size()));
    };
    const std::vector<uint8_t> data = randomBytes(30000, uint32_t(row.length));
    writeFile(reach(input), data);

    EXPECT_EQ(run(L"packtool.exe", {L"c", input, packed, L"3"}, folder), 0u);
    EXPECT_EQ(run(L"unpacktool.exe", {L"d", packed, expanded}, folder), 0u);
    EXPECT_EQ(readFile(reach(expanded)), data);
    const std::wstring inner = reach(input).substr(0, reach(input).find_last_of(L'\\'));
    EXPECT_EQ(leftovers(inner), 0u);
  }
}

// ---- An existing OUTPUT through failure and a kill ----------------------------

/// An existing OUTPUT of longOutputLength characters in folder, holding kept bytes.
std::wstring existingLongOutput(const std::wstring& folder) {
  const std::wstring output = folder + L"\\" + std::wstring(longOutputLength - folder.size() - 1, L'o');
  writeFile(longForm(output), keptBytes(output));
  return output;
}

TEST(WindowsNames, AFailedRunLeavesALongOutputAsItWas) {
  const WorkFolder work;
  const std::wstring folder = work.folder(L"run");
  const std::wstring output = existingLongOutput(folder);
  // A header that claims 1000 bytes, then bytes that are no zstd frame.
  std::vector<uint8_t> notPacked = randomBytes(1000, 7);
  notPacked[0] = 0xE8, notPacked[1] = 0x03, notPacked[2] = 0, notPacked[3] = 0;
  writeFile(folder + L"\\not-packed", notPacked);
  for (const wchar_t* name : {L"packtool.exe", L"unpacktool.exe"}) {
    SCOPED_TRACE(std::string(name, name + wcslen(name)));
    EXPECT_EQ(run(name, {L"d", L"not-packed", output}, folder), 6u);
    EXPECT_EQ(readFile(longForm(output)), keptBytes(output));
    EXPECT_EQ(leftovers(longForm(folder)), 0u);
  }
}

TEST(WindowsNames, AKilledRunLeavesNothing) {
  const WorkFolder work;
  const std::wstring folder = work.folder(L"run");
  const std::wstring output = existingLongOutput(folder);
  // Packing this at level 19 takes seconds: the kill comes mid-run.
  writeFile(folder + L"\\large", randomBytes(48000000, 3));
  HANDLE process = start(program(L"packtool.exe"), {L"c", L"large", output, L"19"}, folder);
  ASSERT_NE(process, nullptr);
  // The kill waits for the temporary file, which the run creates before it
  // starts packing; the program ending first fails the status check below.
  while (leftovers(longForm(folder)) == 0 && WaitForSingleObject(process, 10) == WAIT_TIMEOUT) {
  }
  ASSERT_EQ(leftovers(longForm(folder)), 1u);
  TerminateProcess(process, killedStatus);
  EXPECT_EQ(finish(process), killedStatus);
  EXPECT_EQ(readFile(longForm(output)), keptBytes(output));
  EXPECT_EQ(matching(longForm(folder), L"*").size(), 2u) << "only large and OUTPUT";
  EXPECT_EQ(leftovers(longForm(folder)), 0u);
}

// ---- Ctrl-C at the final move ---------------------------------------------------

/// Where the run is held while a real Ctrl-C reaches it: at the entry of a
/// call the program makes once, or where that call returns.
struct InterruptCase {
  const char* call;  ///< the kernel32 function the run is held at
  bool atReturn;     ///< held where the call returns, after its work, instead of at its entry
  DWORD status;      ///< the run's exit status
  bool replaced;     ///< whether OUTPUT then holds the new file, else the old one
};

const InterruptCase interruptCases[] = {
    {"FlushFileBuffers", false, 130, false},  // the move not begun: the run gives up
    {"MoveFileExW", false, 0, true},          // the mark cleared, the move about to start: it is let finish
    {"MoveFileExW", true, 0, true},           // the move done, its result not yet recorded
};

/// The breakpoint instruction, planted over a function's first byte.
constexpr uint8_t breakpoint = 0xCC;

/// A jump to itself: a thread sent there runs in place until moved on. A
/// suspended thread would not do, as Wine hands a console event to a
/// thread of the process as a signal, which a suspended thread never takes.
constexpr uint8_t spin[] = {0xEB, 0xFE};

/// One planted breakpoint in the debugged process.
struct Breakpoint {
  uintptr_t address;  ///< where it is planted, 0 when none is
  uint8_t original;   ///< the byte it covers
};

void plant(HANDLE process, Breakpoint* point, uintptr_t address) {
  point->address = address;
  ReadProcessMemory(process, reinterpret_cast<void*>(address), &point->original, 1, nullptr);
  WriteProcessMemory(process, reinterpret_cast<void*>(address), &breakpoint, 1, nullptr);
  FlushInstructionCache(process, reinterpret_cast<void*>(address), 1);
}

/// Sends the thread on at address.
void setNext(HANDLE thread, uintptr_t address) {
  CONTEXT context{};
  context.ContextFlags = CONTEXT_CONTROL;
  GetThreadContext(thread, &context);
  context.Rip = address;
  SetThreadContext(thread, &context);
}

// Takes the breakpoint away and sends the thread that hit it back to the
// instruction it covered, which then runs as if never stopped.
void lift(HANDLE process, HANDLE thread, Breakpoint* point) {
  WriteProcessMemory(process, reinterpret_cast<void*>(point->address), &point->original, 1, nullptr);
  FlushInstructionCache(process, reinterpret_cast<void*>(point->address), 1);
  setNext(thread, point->address);
}

// The test's own answer to the Ctrl-C it sends to its whole console.
BOOL WINAPI ignoreOwnEvent(DWORD) { return TRUE; }

/// The address the program's import of name resolves to; system libraries
/// sit at the same address in every process.
uintptr_t systemFunction(const char* name) {
  return reinterpret_cast<uintptr_t>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), name));
}

/// What came of a run held at a call while Ctrl-C reached it.
struct HeldRun {
  bool held;     ///< whether the run reached the call
  DWORD status;  ///< its exit status
};

// Runs packtool under this test as its debugger, holds its thread at the
// case's call, sends Ctrl-C to the console and lets the thread go on once
// the program's console handler has run into its wait (its first Sleep),
// unless the process ends first.
HeldRun runHeld(const InterruptCase& row, const std::vector<std::wstring>& args, const std::wstring& folder) {
  HeldRun result{false, ~DWORD(0)};
  std::wstring line = quoted(program(L"packtool.exe"));
  for (const auto& argument : args) line += L" " + quoted(argument);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(program(L"packtool.exe").c_str(), line.data(), nullptr, nullptr, FALSE, DEBUG_ONLY_THIS_PROCESS,
                      nullptr, folder.c_str(), &startup, &process))
    return result;
  void* loop = VirtualAllocEx(process.hProcess, nullptr, sizeof spin, MEM_COMMIT, PAGE_EXECUTE_READWRITE);
  WriteProcessMemory(process.hProcess, loop, spin, sizeof spin, nullptr);
  Breakpoint atCall{0, 0};
  Breakpoint atSleep{0, 0};
  bool loaded = false;  // the loader's own breakpoint seen: every import is resolved
  uintptr_t heldAt = 0;
  HANDLE held = nullptr;
  for (;;) {
    DEBUG_EVENT event;
    WaitForDebugEvent(&event, INFINITE);
    DWORD answer = DBG_CONTINUE;
    if (event.dwDebugEventCode == CREATE_PROCESS_DEBUG_EVENT) CloseHandle(event.u.CreateProcessInfo.hFile);
    if (event.dwDebugEventCode == LOAD_DLL_DEBUG_EVENT) CloseHandle(event.u.LoadDll.hFile);
    if (event.dwDebugEventCode == EXCEPTION_DEBUG_EVENT) {
      const EXCEPTION_RECORD& exception = event.u.Exception.ExceptionRecord;
      const uintptr_t at = reinterpret_cast<uintptr_t>(exception.ExceptionAddress);
      HANDLE thread = OpenThread(THREAD_ALL_ACCESS, FALSE, event.dwThreadId);
      if (exception.ExceptionCode != EXCEPTION_BREAKPOINT) {
        answer = DBG_EXCEPTION_NOT_HANDLED;  // DBG_CONTROL_C among them: the program's handler takes it
      } else if (!loaded) {
        loaded = true;
        plant(process.hProcess, &atCall, systemFunction(row.call));
      } else if (at == atCall.address && row.atReturn && at == systemFunction(row.call)) {
        // At the entry, the return address is on top of the stack.
        CONTEXT context{};
        context.ContextFlags = CONTEXT_CONTROL;
        GetThreadContext(thread, &context);
        uintptr_t returnAddress = 0;
        ReadProcessMemory(process.hProcess, reinterpret_cast<void*>(context.Rsp), &returnAddress, sizeof returnAddress,
                          nullptr);
        lift(process.hProcess, thread, &atCall);
        plant(process.hProcess, &atCall, returnAddress);
      } else if (at == atCall.address) {
        heldAt = at;
        lift(process.hProcess, thread, &atCall);
        setNext(thread, reinterpret_cast<uintptr_t>(loop));
        held = thread;
        thread = nullptr;
        result.held = true;
        plant(process.hProcess, &atSleep, systemFunction("Sleep"));
        GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
      } else if (at == atSleep.address) {
        lift(process.hProcess, thread, &atSleep);
        SuspendThread(held);
        setNext(held, heldAt);
        ResumeThread(held);
      } else {
        answer = DBG_EXCEPTION_NOT_HANDLED;
      }
      if (thread != nullptr) CloseHandle(thread);
    }
    if (event.dwDebugEventCode == EXIT_PROCESS_DEBUG_EVENT) result.status = event.u.ExitProcess.dwExitCode;
    ContinueDebugEvent(event.dwProcessId, event.dwThreadId, answer);
    if (event.dwDebugEventCode == EXIT_PROCESS_DEBUG_EVENT) break;
  }
  if (held != nullptr) CloseHandle(held);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return result;
}

TEST(WindowsNames, CtrlCAtTheMoveEndsWithTheStatusOfTheFileInPlace) {
  // A console of the test's own, shared with the program as a user's is,
  // so that the event is the one a key press sends. A new process group
  // would not do: the system starts one with Ctrl-C ignored.
  FreeConsole();
  ASSERT_TRUE(AllocConsole());
  SetConsoleCtrlHandler(ignoreOwnEvent, TRUE);
  const WorkFolder work;
  for (size_t i = 0; i < std::size(interruptCases); ++i) {
    const InterruptCase& row = interruptCases[i];
    SCOPED_TRACE(std::string(row.call) + (row.atReturn ? " returning" : " entered"));
    const std::wstring folder = work.folder(L"case" + std::to_wstring(i));
    const std::wstring output = existingLongOutput(folder);
    const std::vector<uint8_t> data = randomBytes(50000, uint32_t(i));
    writeFile(folder + L"\\input", data);

    const HeldRun run = runHeld(row, {L"c", L"input", output, L"1"}, folder);
    ASSERT_TRUE(run.held);
    EXPECT_EQ(run.status, row.status);
    if (row.replaced) {
      EXPECT_EQ(::run(L"unpacktool.exe", {L"d", output, L"expanded"}, folder), 0u);
      EXPECT_EQ(readFile(folder + L"\\expanded"), data);
    } else {
      EXPECT_EQ(readFile(longForm(output)), keptBytes(output));
    }
    EXPECT_EQ(leftovers(longForm(folder)), 0u);
  }
}


// ---- The longest CJK names ----------------------------------------------------

/// Whether the programs run under Wine, whose Linux folders hold names of 255
/// bytes of UTF-8 where NTFS holds 255 UTF-16 units.
bool underWine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

TEST(WindowsNames, TheLongestCjkNamesFitTheTemporaryName) {
  // The temporary name adds 14 to 28 bytes to OUTPUT's name (".", ".packtool-",
  // the process number and the clock in hexadecimal, a dash), each CJK
  // character takes 3: 75 always fit in 255 bytes, 82 never do. On NTFS
  // both fit.
  const WorkFolder work;
  const std::wstring folder = work.folder(L"run");
  const std::vector<uint8_t> data = randomBytes(3000, 11);
  writeFile(folder + L"\\input.dll", data);
  for (const size_t characters : {size_t(75), size_t(82)}) {
    SCOPED_TRACE(characters);
    const std::wstring name(characters, L'\x6587');  // 文
    const DWORD status = run(L"packtool.exe", {L"c", L"input.dll", name}, folder);
    if (characters == 75 || !underWine()) {
      EXPECT_EQ(status, 0u);
      EXPECT_EQ(run(L"unpacktool.exe", {L"d", name, L"expanded"}, folder), 0u);
      EXPECT_EQ(readFile(folder + L"\\expanded"), data);
    } else {
      EXPECT_EQ(status, 3u);
      EXPECT_EQ(readFile(longForm(folder + L"\\" + name)), std::vector<uint8_t>({'a', 'b', 's', 'e', 'n', 't'}));
    }
    EXPECT_EQ(leftovers(longForm(folder)), 0u);
  }
}

}  // namespace
