// What both directions of the ARM64 filter share: the layout's rules, the
// state's start and the flush at the end of a stream.
#include "filters/arm64/arm64.h"

#include <cstring>  // memmove

bool arm64LayoutValid(const Arm64Layout& layout, uint32_t size) {
  if (layout.count == 0 || layout.count > arm64MaxRanges) return false;
  uint64_t free = 0;  // the first offset no earlier range covers
  for (uint32_t i = 0; i < layout.count; ++i) {
    const Arm64CodeRange& range = layout.ranges[i];
    if (range.offset % 4 != 0 || range.length % 4 != 0 || range.address % 4 != 0 || range.length == 0) return false;
    if (range.offset < free || uint64_t(range.offset) + range.length > size) return false;
    if (uint64_t(range.address) + range.length > (uint64_t(1) << 32)) return false;
    free = uint64_t(range.offset) + range.length;
  }
  return true;
}

void arm64InitState(Arm64FilterState* state, const Arm64Layout& layout) {
  state->layout = layout;
  arm64Restart(state);
}

bool arm64Flush(Arm64FilterState* state, uint8_t** op, uint8_t* oend) {
  if (state->gathered > 0) {
    // A word the stream cut short leaves as it came, from the back of word.
    const uint32_t n = state->gathered;
    std::memmove(state->word + 4 - n, state->word, n);
    state->unsent = n;
    state->gathered = 0;
  }
  while (state->unsent > 0 && *op < oend) *(*op)++ = state->word[4 - state->unsent--];
  if (state->unsent > 0) return false;  // no room for the rest
  arm64Restart(state);
  return true;
}
