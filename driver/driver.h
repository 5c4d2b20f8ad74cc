// The command-line driver: one input file, one output file, one run.
#pragma once
#include <cstdint>

#include "driver/file_access.h"
#include "pipeline/stage.h"

/// Exit statuses; the process prints nothing, this is its only report.
enum ExitStatus {
  StatusOk = 0,             ///< the run was carried out and the output is complete
  StatusUsage = 1,          ///< too few arguments, or a mode the program lacks
  StatusNoMemory = 1,       ///< memory, or the stack the coroutines need, cannot be had (as a usage error)
  StatusNoInput = 2,        ///< the input cannot be opened
  StatusNoOutput = 3,       ///< the output cannot be created
  StatusMappingFailed = 4,  ///< a file could not be mapped or its storage reserved
  StatusTooLarge = 5,       ///< the input is 4 GiB or more, beyond the 32-bit size header
  StatusDamaged = 6,        ///< the packed file is damaged or does not decode to its header's size
  StatusSameFile = 7,       ///< input and output name the same file
  StatusInputChanged = 8,   ///< a mapped file became unreadable during the run (bus error)
};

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
  FileHandle output;             ///< the output file, under its temporary name until the run succeeds
  MappingHandle outputMapping;   ///< read-write, as large as the output window needs
  uint8_t* outputView;           ///< the whole output mapping, or null
};

/// Maps the output with size bytes, reserving its storage; false on failure.
bool mapOutput(RunFiles& files, uint64_t size);

/// Releases the output's view and mapping, if it has them; writes made
/// through the view stay in the file.
void releaseOutputView(RunFiles& files);

/// Releases the output's view and mapping and cuts the file to length;
/// false when the cut failed.
bool finishOutput(RunFiles& files, uint64_t length);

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
