// The run sequence both programs share: the command line, opening and
// measuring the input, creating the output, mapping, and the final cut.
#include "driver/driver.h"

#include <climits>

#include "driver/decompress.h"
#include "pipeline/pipeline_object.h"

namespace {

/// Thread stack the coroutines need: four nesting levels, each a 64 KiB gap
/// below its resumer, with room to spare; the Windows build links it in.
constexpr uint64_t engineStack = uint64_t(2) << 20;
/// Stack a run needs below its caller's frame: the four gaps, the stages'
/// frames and zstd's, measured well below this.
constexpr uint64_t engineStackNeed = uint64_t(1) << 20;

bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

void releaseInput(RunFiles& files) {
  // The mapping objects too: on Windows an open one keeps its file from
  // being emptied or rewritten, which a later run in the same process (a
  // fuzz replay) may want to do.
  if (files.inputView != nullptr) releaseView(files.inputMapping, files.inputView);
  if (files.inputMapping.size != 0) releaseMapping(files.inputMapping);
  closeFile(files.input);
}

// Maps the whole input; an empty one needs no mapping, but must really be
// empty: a file whose length reads as 0 yet has bytes (a /proc file) cannot
// be mapped as what it is.
bool mapInput(RunFiles& files) {
  if (files.inputSize == 0) {
    uint8_t byte;
    return readFile(files.input, &byte, 1) == 0;
  }
  files.inputMapping = createMapping(files.input, files.inputSize, false);
  files.inputView = files.inputMapping.size == 0 ? nullptr : mapView(files.inputMapping);
  return files.inputView != nullptr;
}

// Everything up to the run: the input opened, measured and mapped, then the
// output created. The output path is looked at only once the input is known
// to be good, and left as it was on every refusal.
int openFiles(const DriverArgs& args, bool decompress, RunFiles& files) {
  files.input = openInput(args.input);
  if (files.input.value < 0) return StatusNoInput;
  if (!isMappableFile(files.input)) return StatusMappingFailed;
  if (!querySize(files.input, platformMeasureOps, &files.inputSize)) return StatusNoMemory;
  if (!decompress && files.inputSize >= maxInputSize) return StatusTooLarge;
  if (!mapInput(files)) return failedForMemory() ? StatusNoMemory : StatusMappingFailed;
  return openOutput(&files.output, args.output, files.input);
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
  args->engine = programEngine();
  return true;
}

int growFileTarget(OutputTarget& target, Port& window, uint64_t limit) {
  const int status = growOutput(target.file, window, limit);
  target.start = target.file->view;
  target.room = target.file->mapping.size;
  return status;
}

int runFiles(const DriverArgs& args, CompressRun compress) {
  const bool decompress = args.mode == 'd';
  if (!decompress && compress == nullptr) return StatusUsage;
  RunFiles files{};
  files.input = FileHandle{-1};
  int status = openFiles(args, decompress, files);
  if (status == StatusOk) {
    status = decompress ? decompressRun(args, files) : compress(args, files);
    // Only a complete output replaces what the path held.
    if (status == StatusOk)
      status = commitOutput(&files.output, files.input);
    else
      discardOutput(&files.output);
  }
  releaseInput(files);
  return status;
}

Engine* programEngine() {
  // The chains by their members, not their accessors: a decode-only
  // program carries no function that names the compress chain.
  static Engine engine{&pipelineObject.compress, &pipelineObject.decompress, false, {}};
  return &engine;
}

bool enoughStack() { return stackLeft() >= engineStackNeed; }

int runDriver(int argc, char** argv, CompressRun compress) {
  DriverArgs args;
  if (!parseArgs(argc, argv, &args)) return StatusUsage;
  if (!reserveStack(engineStack)) return StatusNoMemory;
  catchEndingSignals();
  catchMappingFaults(StatusInputChanged, StatusMappingFailed);
  return runFiles(args, compress);
}
