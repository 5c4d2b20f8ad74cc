// The output file's life, top to bottom: OUTPUT's directory found once, a
// new file created beside OUTPUT, mapped and grown as the stream fills it,
// cut to length, flushed and renamed into place; or removed, so that OUTPUT
// holds what it held before. The platform files provide the single steps.
#include "driver/output_file.h"

namespace {
constexpr uint64_t minimumGrowth = uint64_t(1) << 20;  ///< a mapping grows by at least this

/// The status for a mapping step that failed: memory (the address space
/// under a limit) is status 1, as everywhere else; storage is 4.
int mappingFailure() { return failedForMemory() ? StatusNoMemory : StatusMappingFailed; }

int statusOf(CreateResult result) {
  switch (result) {
    case Created: return StatusOk;
    case SameAsInput: return StatusSameFile;
    case NoRoom: return StatusMappingFailed;
    case CannotCreate:
    case Forbidden: return StatusNoOutput;
  }
  return StatusNoOutput;
}
}  // namespace

int openOutput(OutputFile* output, const char* path, FileHandle input) {
  *output = OutputFile{{-1, false}, FileHandle{-1}, MappingHandle{FileHandle{-1}, 0, true, 0}, nullptr};
  CreateResult result = findOutputPlace(path, input, &output->place);
  if (result != Created) return statusOf(result);
  result = createTemporary(&output->place, &output->file);
  // A directory that refuses new entries for permission may still let its
  // existing file be written: then that file is written in place. Any other
  // failure (no space, no inodes, a name too long) leaves OUTPUT alone.
  if (result == Forbidden && output->place.existing) result = openInPlace(&output->place, input, &output->file);
  if (result != Created) closePlace(&output->place);
  return statusOf(result);
}

int mapOutput(OutputFile* output, uint64_t size) {
  output->mapping = createMapping(output->file, size, true);
  if (output->mapping.size == 0) return mappingFailure();
  output->view = mapView(output->mapping);
  if (output->view == nullptr) {
    const int status = mappingFailure();
    releaseMapping(output->mapping);
    output->mapping.size = 0;
    return status;
  }
  return StatusOk;
}

int growOutput(OutputFile* output, Port& window, uint64_t limit) {
  const uint64_t written = uint64_t(window.cursor - output->view);
  const uint64_t current = output->mapping.size;
  // Storage is reserved as the stream grows, a quarter more each time, so
  // that a small result never needs room for a large one.
  uint64_t grown = current + (current / 4 > minimumGrowth ? current / 4 : minimumGrowth);
  if (grown > limit) grown = limit;
  if (written >= grown) return StatusTooLarge;
  releaseOutputView(output);
  if (const int status = mapOutput(output, grown); status != StatusOk) return status;
  setWindow(window, output->view + written, uint32_t(grown - written));
  return StatusOk;
}

void releaseOutputView(OutputFile* output) {
  if (output->view != nullptr) releaseView(output->mapping, output->view);
  if (output->mapping.size != 0) releaseMapping(output->mapping);
  output->view = nullptr;
  output->mapping.size = 0;
}

int finishOutput(OutputFile* output, uint64_t length) {
  releaseOutputView(output);
  return cutFile(output->file, length) ? StatusOk : StatusMappingFailed;
}

int commitOutput(OutputFile* output, FileHandle input) {
  releaseOutputView(output);
  copyAttributes(output->file, input);
  // The data reaches the disk before the rename can: a crash before the
  // rename leaves the old file, one after it the new one, never a file of
  // the new length whose blocks were never written.
  if (!flushFile(output->file)) {
    discardOutput(output);
    return StatusMappingFailed;
  }
  const PlaceResult placed = placeTemporary(&output->place);
  closeFile(output->file);
  output->file = FileHandle{-1};
  closePlace(&output->place);
  // A rename whose flush failed leaves the new file at OUTPUT, complete, and
  // yet not known to survive a crash: that is no 0.
  return placed == PlacedDurably ? StatusOk : placed == PlacedNotFlushed ? StatusMappingFailed : StatusNoOutput;
}

void discardOutput(OutputFile* output) {
  releaseOutputView(output);
  removeOutput(&output->place);
  closeFile(output->file);
  output->file = FileHandle{-1};
  closePlace(&output->place);
}
