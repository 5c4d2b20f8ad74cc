// packtool: packs one file, or with mode "d" expands one.
#include "driver/compress.h"
#ifdef _WIN32
#include "driver/windows_names.h"
#endif

namespace {
int run(int argc, char** argv) {
  const int status = runDriver(argc, argv, compressRun);
  if (status == StatusOk) endProcess(StatusOk);
  return status;
}
}  // namespace

#ifdef _WIN32
// Windows hands over the command line in UTF-16; its ANSI form could turn
// one name into another.
int wmain(int argc, wchar_t** argv) { return run(argc, utf8Arguments(argc, argv)); }
#else
int main(int argc, char** argv) { return run(argc, argv); }
#endif
