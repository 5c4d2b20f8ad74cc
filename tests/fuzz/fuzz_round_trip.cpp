// Arbitrary bytes packed and expanded in process by the driver and the real
// chains, at a level drawn from the last byte: the expanded file equals the
// input, and packing the same input twice gives the same bytes.
#include "driver/compress.h"
#include "driver/decompress.h"
#include "tests/fuzz/fuzz_files.h"
#include "tests/fuzz/fuzz_helpers.h"

namespace {

/// Lowest level drawn; the last byte picks one of levelCount levels from it.
constexpr int lowestLevel = -5;
/// Levels -5 to 19: zstd's fast negative levels, its default (0) and all up to 19.
constexpr int levelCount = 25;

/// Runs the driver as the program would be run with these arguments.
int run(const char* mode, const ScratchFile& input, const ScratchFile& output, const char* level) {
  char program[] = "packtool";
  char* argv[] = {program, const_cast<char*>(mode), const_cast<char*>(input.path.c_str()),
                  const_cast<char*>(output.path.c_str()), const_cast<char*>(level), nullptr};
  return runDriver(5, argv, compressRun);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput input{data, size};
  const std::string level = std::to_string(lowestLevel + takeByte(input) % levelCount);
  static const ScratchFile original("round_trip.in");
  static const ScratchFile packed("round_trip.packed");
  static const ScratchFile repacked("round_trip.repacked");
  static const ScratchFile expanded("round_trip.out");
  writeFile(original, input.data, input.size);

  FUZZ_ASSERT(run("c", original, packed, level.c_str()) == StatusOk);
  FUZZ_ASSERT(run("d", packed, expanded, level.c_str()) == StatusOk);
  const std::vector<uint8_t> back = readFile(expanded);
  FUZZ_ASSERT(back == std::vector<uint8_t>(input.data, input.data + input.size));

  FUZZ_ASSERT(run("c", original, repacked, level.c_str()) == StatusOk);
  FUZZ_ASSERT(readFile(repacked) == readFile(packed));
  return 0;
}
