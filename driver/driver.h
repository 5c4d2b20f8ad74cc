// The command-line driver: one input file, one output file, one run.
#pragma once
#include <cstdint>

#include "driver/file_access.h"
#include "driver/output_file.h"
#include "driver/status.h"
#include "driver/engine.h"
#include "pipeline/stage.h"

/// Bytes of the packed file's size header.
constexpr uint32_t headerSize = 4;

/// What the entry function decided from the command line.
struct DriverArgs {
  char mode;           ///< first character of the mode argument
  const char* input;   ///< input path, passed to the platform unchanged
  const char* output;  ///< output path
  int32_t level;       ///< compression level, 1 when not given
  Engine* engine;      ///< what the run uses: the programs' engine, or a library context's
};

/// The files of one run and their mappings.
struct RunFiles {
  FileHandle input;              ///< the input file
  uint64_t inputSize;            ///< S, its length
  MappingHandle inputMapping;    ///< read-only, S bytes; none for an empty input
  uint8_t* inputView;            ///< the whole input, or null for an empty one
  OutputFile output;             ///< the output file, under its temporary name until the run succeeds
};

/// Where a run's result goes: the window the chain writes into, from start,
/// and how it gets more room. Files grow their mapping; a caller's buffer
/// is all the room there is.
struct OutputTarget {
  uint8_t* start;  ///< first byte of the result; moves when the room grows
  uint64_t room;   ///< bytes from start that may be written now
  /// Gives the full window more room, to limit bytes from start at most,
  /// pointing window behind what was written; a status. Null: no more room.
  int (*grow)(OutputTarget& target, Port& window, uint64_t limit);
  OutputFile* file;  ///< the file behind the window, for grow; null for a buffer
};

/// The grow of a target over an output file: its mapping grows.
int growFileTarget(OutputTarget& target, Port& window, uint64_t limit);

/// Inputs must be smaller: the size header holds 32 bits.
constexpr uint64_t maxInputSize = uint64_t(1) << 32;

/// Reads the command line: false when fewer than three arguments follow the program name.
bool parseArgs(int argc, char** argv, DriverArgs* args);

/// The level argument converted as atoi does, saturated instead of overflowing.
int32_t parseLevel(const char* text);

/// Packs the files of a run; null in a decode-only build.
using CompressRun = int (*)(const DriverArgs&, RunFiles&);

/// The run sequence on two files: INPUT opened, measured and mapped, OUTPUT
/// created, the chain run, OUTPUT committed or discarded. No signal handler
/// is installed here; a status.
int runFiles(const DriverArgs& args, CompressRun compress);

/// Whether the calling thread has the stack the coroutines need left.
bool enoughStack();

/// The program's whole run: the command line, the stack limit, the signal
/// handlers, then runFiles; returns the exit status. compress is null in a
/// decode-only program, which then refuses every mode but "d".
int runDriver(int argc, char** argv, CompressRun compress);

/// Resumes the top stage while it asks for input, never refilling its
/// window (stage.h, rule 6), and checks that it never lends (rule 14).
template <class Top>
StageStatus runPipeline(Top* top) {
  StageStatus status;
  while ((status = resumeTop(top)) == NeedInput) {
  }
  return status;
}
