// The entry both programs share: the command line as the system hands it
// over, the driver's run, and the process ended at once on success.
#pragma once
#include "driver/driver.h"
#ifdef _WIN32
#include "driver/windows_names.h"
#endif

/// The whole program; compress as runDriver takes it.
inline int runProgram(int argc, char** argv, CompressRun compress) {
  const int status = runDriver(argc, argv, compress);
  if (status == StatusOk) endProcess(StatusOk);
  return status;
}

// Windows hands over the command line in UTF-16 (wmain, linked with
// -municode); its ANSI form could turn one name into another.
#ifdef _WIN32
#define PROGRAM_ENTRY(compress) \
  int wmain(int argc, wchar_t** argv) { return runProgram(argc, utf8Arguments(argc, argv), compress); }
#else
#define PROGRAM_ENTRY(compress) \
  int main(int argc, char** argv) { return runProgram(argc, argv, compress); }
#endif
