// Names on Windows: the command line taken in UTF-16 and handed to the
// portable driver in UTF-8, and each UTF-8 path turned back into the UTF-16
// form the wide calls take, at any length the system allows.
#pragma once
#include <cstddef>
#include <string>

/// UTF-16 units the longest path the system takes needs, its terminating
/// zero included.
constexpr size_t widePathUnits = 32768;

/// A path in UTF-16 as the wide calls take it, zero-terminated.
struct WidePath {
  wchar_t units[widePathUnits];  ///< the path's units, then a zero
  size_t length;                 ///< units before the zero
};

/// The arguments in UTF-8, for the entry functions' wmain. Valid UTF-16
/// converts losslessly; an unpaired surrogate, which no UTF-8 holds,
/// becomes the byte 0xFF, so that a path holding one is refused as a name
/// that cannot be held, while a mode or level still reads as it would.
char** utf8Arguments(int argc, wchar_t** argv);

/// One UTF-16 name in UTF-8, converted as utf8Arguments converts each
/// argument: an unpaired surrogate becomes 0xFF, which names no file.
std::string utf8Name(const wchar_t* name);

/// The UTF-8 path as the system resolves it, in the form a wide call takes
/// at its length: absolute, and given the "\\?\" prefix when the plain form
/// would pass the system's limit of MAX_PATH - 1 units. A path already
/// carrying the prefix is kept as it is. False for invalid UTF-8 or a path
/// beyond what the system takes.
bool systemPath(const char* path, WidePath* out);

/// The same for a path already in UTF-16.
bool systemPath(const wchar_t* path, WidePath* out);
