// UTF-16 and UTF-8 names on Windows, and paths made absolute and long-form
// where their length needs it.
#include "driver/windows_names.h"

#include <windows.h>

#include <cwchar>  // wcslen, wcsncmp, wmemcpy
#include <string>
#include <vector>

namespace {

bool isHighSurrogate(wchar_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(wchar_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

/// Appends units[0, n), valid UTF-16, to text in UTF-8.
void appendUtf8(std::string& text, const wchar_t* units, int n) {
  if (n == 0) return;
  const int bytes = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, units, n, nullptr, 0, nullptr, nullptr);
  const size_t at = text.size();
  text.resize(at + size_t(bytes));
  WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, units, n, &text[at], bytes, nullptr, nullptr);
}

/// One argument in UTF-8: valid runs converted by the system, each unpaired
/// surrogate between them written as 0xFF.
std::string utf8Argument(const wchar_t* argument) {
  std::string text;
  const wchar_t* run = argument;
  const wchar_t* ip = argument;
  for (; *ip != 0; ++ip) {
    if (isHighSurrogate(ip[0]) && isLowSurrogate(ip[1])) {
      ++ip;  // a pair, converted with its run
    } else if (isHighSurrogate(*ip) || isLowSurrogate(*ip)) {
      appendUtf8(text, run, int(ip - run));
      text += '\xFF';
      run = ip + 1;
    }
  }
  appendUtf8(text, run, int(ip - run));
  return text;
}

bool startsWith(const wchar_t* path, const wchar_t* prefix) {
  return std::wcsncmp(path, prefix, std::wcslen(prefix)) == 0;
}

/// Copies units[0, n) and a zero to out; false when they do not fit.
bool store(WidePath* out, const wchar_t* prefix, const wchar_t* units, size_t n) {
  const size_t before = std::wcslen(prefix);
  if (before + n >= widePathUnits) return false;
  std::wmemcpy(out->units, prefix, before);
  std::wmemcpy(out->units + before, units, n);
  out->length = before + n;
  out->units[out->length] = 0;
  return true;
}

// The steps between a name and its call share these, each thread its own:
// the library's callers name files on several threads at once.
thread_local WidePath converted;  ///< a UTF-8 path in UTF-16, before it is resolved
thread_local WidePath resolved;   ///< a path made absolute, before its prefix

}  // namespace

std::string utf8Name(const wchar_t* name) { return utf8Argument(name); }

char** utf8Arguments(int argc, wchar_t** argv) {
  // Kept for the whole process, as the C runtime keeps its own argv.
  static std::vector<std::string> texts;
  static std::vector<char*> pointers;
  for (int i = 0; i < argc; ++i) texts.push_back(utf8Argument(argv[i]));
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers.data();
}

bool systemPath(const char* path, WidePath* out) {
  // MB_ERR_INVALID_CHARS: a byte sequence that is no UTF-8 is refused,
  // never replaced by a character that could name another file.
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, converted.units, int(widePathUnits));
  if (n <= 0) return false;
  return systemPath(converted.units, out);
}

bool systemPath(const wchar_t* path, WidePath* out) {
  // A long-form path is taken as written: the system itself resolves
  // nothing in it.
  if (startsWith(path, L"\\\\?\\")) return store(out, L"", path, std::wcslen(path));
  // Resolved once as the system would resolve it (the current folder, "..",
  // forward slashes, a drive's own current folder); the plain form that
  // fits is passed as resolved, so devices and reserved names keep their
  // meaning.
  const DWORD n = GetFullPathNameW(path, DWORD(widePathUnits), resolved.units, nullptr);
  if (n == 0 || n >= widePathUnits) return false;
  if (n < MAX_PATH || startsWith(resolved.units, L"\\\\.\\")) return store(out, L"", resolved.units, n);
  // A share's path takes the prefix in place of its leading "\\".
  if (startsWith(resolved.units, L"\\\\")) return store(out, L"\\\\?\\UNC\\", resolved.units + 2, n - 2);
  return store(out, L"\\\\?\\", resolved.units, n);
}
