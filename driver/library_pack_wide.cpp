// packtool_pack_file_w, for Windows programs that hold their paths in
// UTF-16: each path in UTF-8, as packtool_pack_file takes it there.
#include <new>  // std::bad_alloc

#include "driver/windows_names.h"
#include "packtool.h"

extern "C" int packtool_pack_file_w(const wchar_t* input, const wchar_t* output, int level) {
  if (input == nullptr || output == nullptr) return PACKTOOL_BAD_ARGUMENT;
  try {
    return packtool_pack_file(utf8Name(input).c_str(), utf8Name(output).c_str(), level);
  } catch (const std::bad_alloc&) {
    return PACKTOOL_NO_MEMORY;  // the converted names did not fit the heap
  }
}
