// The command-line driver: one input file, one output file, one run.
#pragma once
#include <cstdint>

#include "driver/file_access.h"
#include "driver/output_file.h"
#include "driver/status.h"
#include "pipeline/stage.h"

/// Bytes of the packed file's size header.
constexpr uint32_t headerSize = 4;

/// What the entry function decided from the command line.
struct DriverArgs {
  char mode;           ///< first character of the mode argument
  const char* input;   ///< input path, passed to the platform unchanged
  const char* output;  ///< output path
  int32_t level;       ///< compression level, 1 when not given
};

/// The files of one run and their mappings.
struct RunFiles {
  FileHandle input;              ///< the input file
  uint64_t inputSize;            ///< S, its length
  MappingHandle inputMapping;    ///< read-only, S bytes; none for an empty input
  uint8_t* inputView;            ///< the whole input, or null for an empty one
  OutputFile output;             ///< the output file, under its temporary name until the run succeeds
};

/// Reads the command line: false when fewer than three arguments follow the program name.
bool parseArgs(int argc, char** argv, DriverArgs* args);

/// The level argument converted as atoi does, saturated instead of overflowing.
int32_t parseLevel(const char* text);

/// The driver's whole run; returns the exit status. compress is null in a
/// decode-only program, which then refuses every mode but "d".
using CompressRun = int (*)(const DriverArgs&, RunFiles&);
int runDriver(int argc, char** argv, CompressRun compress);

/// Resumes the top stage while it asks for input, never refilling its window.
template <class Top>
StageStatus runPipeline(Top* top) {
  StageStatus status;
  while ((status = resume(top)) == NeedInput) {
  }
  return status;
}
