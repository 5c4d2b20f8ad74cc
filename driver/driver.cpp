// The run sequence both programs share: the command line, opening and
// measuring the input, creating the output, mapping, and the final cut.
#include "driver/driver.h"

#include <climits>

#include "driver/decompress.h"

namespace {

constexpr uint64_t maxInputSize = uint64_t(1) << 32;  ///< the size header holds 32 bits

bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

void releaseAll(RunFiles& files) {
  // The mapping objects too: on Windows an open one keeps its file from
  // being emptied or rewritten, which a later run in the same process (a
  // fuzz replay) may want to do.
  if (files.outputView != nullptr) {
    releaseView(files.outputMapping, files.outputView);
    releaseMapping(files.outputMapping);
  }
  if (files.inputView != nullptr) releaseView(files.inputMapping, files.inputView);
  if (files.inputMapping.size != 0) releaseMapping(files.inputMapping);
  closeFile(files.output);
  closeFile(files.input);
}

}  // namespace

int32_t parseLevel(const char* text) {
  while (isSpace(*text)) ++text;
  const bool negative = *text == '-';
  if (*text == '-' || *text == '+') ++text;
  int64_t value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    value = value * 10 + (*text - '0');
    if (value > int64_t(INT32_MAX) + 1) value = int64_t(INT32_MAX) + 1;  // saturate, never overflow
  }
  if (negative) return int32_t(-value);
  return value > INT32_MAX ? INT32_MAX : int32_t(value);
}

bool parseArgs(int argc, char** argv, DriverArgs* args) {
  if (argc - 1 < 3) return false;
  args->mode = argv[1][0];
  args->input = argv[2];
  args->output = argv[3];
  args->level = argc - 1 >= 4 ? parseLevel(argv[4]) : 1;
  return true;
}

bool mapOutput(RunFiles& files, uint64_t size) {
  files.outputMapping = createMapping(files.output, size, true);
  if (files.outputMapping.size == 0) return false;
  files.outputView = mapView(files.outputMapping);
  return files.outputView != nullptr;
}

bool finishOutput(RunFiles& files, uint64_t length) {
  if (files.outputView != nullptr) {
    releaseView(files.outputMapping, files.outputView);
    releaseMapping(files.outputMapping);
    files.outputView = nullptr;
  }
  return cutFile(files.output, length);
}

int runDriver(int argc, char** argv, CompressRun compress) {
  DriverArgs args;
  if (!parseArgs(argc, argv, &args)) return StatusUsage;
  const bool decompress = args.mode == 'd';
  if (!decompress && compress == nullptr) return StatusUsage;

  RunFiles files{};
  files.input = openInput(args.input);
  files.output = FileHandle{-1};
  if (files.input.value < 0) return StatusNoInput;
  // Measured before the output is created, so that a refused input leaves
  // the output path untouched.
  if (!querySize(files.input, platformMeasureOps, &files.inputSize)) {
    releaseAll(files);
    return StatusUsage;
  }
  if (!decompress && files.inputSize >= maxInputSize) {
    releaseAll(files);
    return StatusTooLarge;
  }
  switch (createOutput(args.output, files.input, &files.output)) {
    case Created: break;
    case CannotCreate: releaseAll(files); return StatusNoOutput;
    case SameAsInput: releaseAll(files); return StatusSameFile;
  }
  if (files.inputSize > 0) {
    files.inputMapping = createMapping(files.input, files.inputSize, false);
    files.inputView = files.inputMapping.size == 0 ? nullptr : mapView(files.inputMapping);
    if (files.inputView == nullptr) {
      releaseAll(files);
      return StatusMappingFailed;
    }
  }
  catchMappingFaults(StatusInputChanged);
  const int status = decompress ? decompressRun(args, files) : compress(args, files);
  releaseAll(files);
  return status;
}
