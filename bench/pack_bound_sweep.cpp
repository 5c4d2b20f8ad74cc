// The pack bound's long sweep: packs the worst inputs of every family at
// every level of a range for every size of a range, each into exactly
// packtool_pack_bound bytes, and reports the largest packed size found
// against the bound. Not a benchmark: a check too slow for the test suite.
//
//   pack_bound_sweep FIRST_SIZE LAST_SIZE [FIRST_LEVEL LAST_LEVEL [SIZE_STEP]]
//
// Levels default to every one zstd tells apart (-131072 to 22; below and
// above those zstd clamps). Exits 1 at the first input that does not fit.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "packtool.h"
#include "tests/pack_bound_inputs.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s FIRST_SIZE LAST_SIZE [FIRST_LEVEL LAST_LEVEL [SIZE_STEP]]\n", argv[0]);
    return 2;
  }
  const size_t firstSize = std::strtoull(argv[1], nullptr, 10);
  const size_t lastSize = std::strtoull(argv[2], nullptr, 10);
  const int firstLevel = argc > 4 ? std::atoi(argv[3]) : -131072;
  const int lastLevel = argc > 4 ? std::atoi(argv[4]) : 22;
  const size_t step = argc > 5 ? std::strtoull(argv[5], nullptr, 10) : 1;
  std::vector<uint8_t> packed;
  for (size_t n = firstSize; n <= lastSize; n += step) {
    const size_t bound = packtool_pack_bound(n);
    packed.resize(bound);
    size_t worst = 0;
    const char* worstFamily = "";
    int worstLevel = 0;
    for (const packBoundInputs::Family& family : packBoundInputs::families()) {
      const std::vector<uint8_t> input = family.make(n, uint32_t(n));
      for (int level = firstLevel; level <= lastLevel; ++level) {
        size_t written = 0;
        const int status = packtool_pack(packed.data(), bound, input.data(), n, level, &written);
        if (status != PACKTOOL_OK) {
          std::printf("FAIL %s, %zu bytes, level %d: status %d into %zu bytes\n", family.name, n, level, status, bound);
          return 1;
        }
        if (written > worst) {
          worst = written;
          worstFamily = family.name;
          worstLevel = level;
        }
      }
    }
    std::printf("%zu bytes: bound %zu, worst %zu (%s, level %d), slack %zu bytes (%.2f %% of the input)\n", n, bound,
                worst, worstFamily, worstLevel, bound - worst, n ? 100.0 * double(bound - worst) / double(n) : 0.0);
    std::fflush(stdout);
  }
  return 0;
}
