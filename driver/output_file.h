// The run's output file from its creation to its commit or removal.
#pragma once
#include <cstdint>

#include "driver/file_access.h"
#include "driver/status.h"
#include "pipeline/stage.h"

/// The size to map an output with first, for a result expected to be about
/// expected bytes: at least a page, at most 1 MiB. The file grows as the
/// stream fills it, so a small result, or a false claim of a large one,
/// costs little storage.
inline uint64_t firstMappingFor(uint64_t expected) {
  constexpr uint64_t smallest = 4096, largest = uint64_t(1) << 20;
  return expected < smallest ? smallest : expected > largest ? largest : expected;
}

/// The output of one run: a new file beside OUTPUT that replaces it only
/// when the run succeeds, or, where the directory refuses new entries,
/// OUTPUT itself written in place.
struct OutputFile {
  OutputPlace place;      ///< OUTPUT's directory, opened once, and whether a file is there
  FileHandle file;        ///< the file being written; -1 before it exists and after its end
  MappingHandle mapping;  ///< its current mapping; size 0 when unmapped
  uint8_t* view;          ///< the mapping's view, or null
};

/// Finds OUTPUT and creates the file the run writes; a status.
int openOutput(OutputFile* output, const char* path, FileHandle input);

/// Maps the output with size bytes, reserving their storage; a status.
int mapOutput(OutputFile* output, uint64_t size);

/// The stream filled window, which ends the output's view: maps more of
/// the file, by a quarter at least but never beyond limit bytes, and points
/// window behind what was written. StatusTooLarge when the output already
/// holds limit bytes.
int growOutput(OutputFile* output, Port& window, uint64_t limit);

/// Releases the view and mapping, if any; writes made through them stay.
void releaseOutputView(OutputFile* output);

/// Releases the view and cuts the file to length bytes; a status.
int finishOutput(OutputFile* output, uint64_t length);

/// Puts the finished output at OUTPUT with input's mode, owner and times,
/// flushed to storage before it replaces the old file; a status.
int commitOutput(OutputFile* output, FileHandle input);

/// Removes the unfinished output so that OUTPUT holds what it held before
/// (a file written in place is left empty).
void discardOutput(OutputFile* output);
