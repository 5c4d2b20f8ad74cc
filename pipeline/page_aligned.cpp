// Page-aligned blocks on top of malloc: the raw address is kept just below
// the usable area, so the usable address alone is enough to release it.
#include "pipeline/page_aligned.h"

#include <cstdlib>  // malloc, free
#include <cstring>  // memcpy

#ifdef __linux__
#include <sys/mman.h>  // madvise
#endif

namespace {
constexpr uintptr_t pageSize = 4096;  ///< alignment of every usable area

/// Blocks from this size on are whole-file buffers, touched once from end
/// to end: large pages make that one fault per 2 MiB instead of per 4 KiB.
constexpr uint32_t largePageThreshold = 4u << 20;
}

uint8_t* allocatePageAligned(uint32_t n) {
  // n + 4118 rounded down to 16: the page given up in front, the 8-byte
  // back pointer and the slack of a 16-byte aligned raw block all fit.
  const uint64_t size = (uint64_t(n) + 4118) & ~uint64_t(15);
  uint8_t* raw = static_cast<uint8_t*>(std::malloc(size));
  if (raw == nullptr) return nullptr;
  uint8_t* page = reinterpret_cast<uint8_t*>(reinterpret_cast<uintptr_t>(raw) & ~(pageSize - 1));
  std::memcpy(page + pageSize - 8, &raw, sizeof raw);
#ifdef MADV_HUGEPAGE
  if (n >= largePageThreshold) madvise(page + pageSize, n & ~uint32_t(pageSize - 1), MADV_HUGEPAGE);  // a hint only
#endif
  return page + pageSize;
}

void freePageAligned(uint8_t* p) {
  uint8_t* raw;
  std::memcpy(&raw, p - 8, sizeof raw);
  std::free(raw);
}
