// The library's version query: the version of the header it was built with,
// which CMakeLists.txt checks against the package's version.
#include "packtool.h"

#define PACKTOOL_TEXT(x) #x
#define PACKTOOL_VERSION_TEXT(major, minor, patch) \
  PACKTOOL_TEXT(major) "." PACKTOOL_TEXT(minor) "." PACKTOOL_TEXT(patch)

extern "C" {

unsigned packtool_version_number(void) { return PACKTOOL_VERSION_NUMBER; }

const char* packtool_version_string(void) {
  return PACKTOOL_VERSION_TEXT(PACKTOOL_VERSION_MAJOR, PACKTOOL_VERSION_MINOR, PACKTOOL_VERSION_PATCH);
}

}  // extern "C"
