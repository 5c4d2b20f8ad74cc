// Arbitrary bytes as packed data, expanded by the library into a buffer of
// a capacity drawn from the input around the header's claim: never a read
// or a write outside the two buffers, and a status that says what happened.
#include <vector>

#include "packtool.h"
#include "tests/fuzz/fuzz_helpers.h"
#include "tests/fuzz/packed_limits.h"

namespace {
constexpr size_t guard = 64;         ///< bytes behind the capacity that must stay as they were
constexpr uint8_t guardByte = 0x5A;  ///< what they hold
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput input{data, size};
  // The capacity: the claim, or less or more by up to 128 bytes.
  const int shift = int(takeByte(input)) - 128;
  if (input.size >= headerSize && asksTooMuch(input.data, input.size)) return 0;  // beyond the harness's memory
  uint64_t claimed = 0;
  const int sized = packtool_expanded_size(input.data, input.size, &claimed);
  FUZZ_ASSERT(sized == PACKTOOL_OK || sized == PACKTOOL_DAMAGED);
  const size_t capacity = shift < 0 && claimed < uint64_t(-shift) ? 0 : size_t(int64_t(claimed) + shift);
  // The packed bytes in a buffer of their own size, so that a read beyond
  // them is one beyond an allocation.
  const std::vector<uint8_t> packed(input.data, input.data + input.size);
  std::vector<uint8_t> out(capacity + guard, guardByte);
  size_t written = 0;
  const int status = packtool_expand(out.data(), capacity, packed.data(), packed.size(), &written);
  for (size_t i = capacity; i < out.size(); ++i) FUZZ_ASSERT(out[i] == guardByte);
  FUZZ_ASSERT(status == PACKTOOL_OK || status == PACKTOOL_DAMAGED || status == PACKTOOL_DST_TOO_SMALL ||
              status == PACKTOOL_NO_MEMORY);
  if (status == PACKTOOL_OK) FUZZ_ASSERT(written == claimed && claimed <= capacity);
  if (status == PACKTOOL_DST_TOO_SMALL) FUZZ_ASSERT(claimed > capacity);
  return 0;
}
