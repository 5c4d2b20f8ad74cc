// Arbitrary bytes as a packed file, expanded in process by the driver and
// the real decompress chain: never a crash, a hang or a leak; the status is
// ok or damaged (or a resource limit), and an ok run leaves an output of
// exactly the header's size.
#include "driver/decompress.h"
#include "filters/little_endian.h"
#include "tests/fuzz/fuzz_files.h"
#include "tests/fuzz/fuzz_helpers.h"
#include "tests/fuzz/packed_limits.h"


extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size >= headerSize && asksTooMuch(data, size)) return 0;  // beyond the harness's memory
  static const ScratchFile packed("decode.in");
  static const ScratchFile expanded("decode.out");
  writeFile(packed, data, size);

  char program[] = "unpacktool", mode[] = "d";
  char* argv[] = {program, mode, const_cast<char*>(packed.path.c_str()),
                  const_cast<char*>(expanded.path.c_str()), nullptr};
  const int status = runDriver(4, argv, nullptr);
  FUZZ_ASSERT(status == StatusOk || status == StatusDamaged || status == StatusUsage ||
              status == StatusMappingFailed);
  if (status == StatusOk) {
    FUZZ_ASSERT(size >= headerSize);
    FUZZ_ASSERT(fileLength(expanded) == loadLittleEndian32(data));
  }
  return 0;
}
