// Page-aligned blocks: small ones on top of malloc, large ones mapped on
// their own where the system allows. Either way the 8 bytes below the usable
// area say where the block came from, so the usable address alone is enough
// to release it.
#include "pipeline/page_aligned.h"

#include "pipeline/engine_memory.h"

#include <algorithm>  // std::min
#include <cstdlib>    // malloc, free
#include <cstring>    // memcpy

#ifdef __linux__
#include <sys/mman.h>  // mmap, munmap, madvise

#include <chrono>  // steady_clock
#endif

namespace {

constexpr uintptr_t pageSize = 4096;  ///< alignment of every usable area

/// The word below a block's usable area: where it came from.
uintptr_t originOf(const uint8_t* p) {
  uintptr_t origin;
  std::memcpy(&origin, p - 8, sizeof origin);
  return origin;
}

#ifdef __linux__
/// Set in the word below a mapped block's usable area, where a malloc block
/// keeps its raw address (at least 16-byte aligned, so this bit is clear).
constexpr uintptr_t mappedTag = 1;

uintptr_t roundUp(uintptr_t value, uintptr_t alignment) { return (value + alignment - 1) & ~(alignment - 1); }

/// Where a mapped block keeps the facts about itself, below its usable area.
struct MappedHeader {
  uintptr_t requested;  ///< the n it was allocated for
  uintptr_t length;     ///< bytes mapped, from start to the usable area's end
  uintptr_t origin;     ///< the mapping's start with mappedTag set; the word every block has at p - 8
};

/// Whether block p is a mapping of its own rather than malloc's memory.
bool isMappedBlock(const uint8_t* p) { return (originOf(p) & mappedTag) != 0; }

MappedHeader mappedHeader(const uint8_t* p) {
  MappedHeader header;
  std::memcpy(&header, p - sizeof header, sizeof header);
  return header;
}

/// A mapping of its own: the page below the usable area holds a
/// MappedHeader, and the usable area starts on a large page boundary and
/// ends on the first small page boundary after n bytes. The kernel only uses
/// a large page for a whole aligned 2 MiB inside the mapping, so every whole
/// 2 MiB of the block can live in one, and the tail lives in 4 KiB pages: a
/// large page there would be taken whole by the block's last bytes (a 6.3 MB
/// block would hold 8 MiB). What is never touched costs no memory. Null when
/// the mapping fails.
uint8_t* allocateMapped(size_t n) {
  const size_t usable = roundUp(n, pageSize);
  // Enough for the usable area, its header page and any alignment.
  const size_t reach = usable + largePageSize;
  void* raw = mmap(nullptr, reach, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  uint8_t* const rawStart = static_cast<uint8_t*>(raw);
  uint8_t* const area = reinterpret_cast<uint8_t*>(roundUp(reinterpret_cast<uintptr_t>(rawStart) + pageSize, largePageSize));
  uint8_t* const start = area - pageSize;
  uint8_t* const end = area + usable;
  // The slack on either side goes back at once.
  if (start > rawStart) munmap(rawStart, size_t(start - rawStart));
  if (rawStart + reach > end) munmap(end, size_t(rawStart + reach - end));
  madvise(area, usable, MADV_HUGEPAGE);  // a hint only
  const MappedHeader header = {n, uintptr_t(end - start), reinterpret_cast<uintptr_t>(start) | mappedTag};
  std::memcpy(area - sizeof header, &header, sizeof header);
  return area;
}
#endif

}  // namespace

uint8_t* allocatePageAligned(size_t n) { return allocatePageAlignedFor(n, n); }

void populatePages(uint8_t* p, size_t length) {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
  if (!isMappedBlock(p)) return;
  const size_t usable = mappedHeader(p).length - pageSize;
  length = std::min(length, usable);
  // A large page at a time: one takes about 0.1 ms where the kernel has
  // large pages at hand and 5 ms where they come back from the host, so the
  // first slow one ends the probing having cost little (with steps doubling
  // to 32 MiB, a slow 16 MiB step alone cost 35 ms of a 0.68 s pack).
  constexpr double slowestNanosecondsPerByte = 1.0;
  size_t taken = 0;
  while (taken < length) {
    const size_t span = std::min(size_t(largePageSize), length - taken);
    const auto start = std::chrono::steady_clock::now();
    if (madvise(p + taken, span, MADV_POPULATE_WRITE) != 0) return;  // an older kernel: pages come as touched
    const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
    taken += span;
    if (took.count() > slowestNanosecondsPerByte * double(span)) {
      madvise(p + taken, usable - taken, MADV_NOHUGEPAGE);
      madvise(p + taken, length - taken, MADV_POPULATE_WRITE);
      return;
    }
  }
#else
  (void)p;
  (void)length;
#endif
}

uint8_t* allocatePageAlignedFor(size_t n, size_t filled) {
  // A library context's run takes its blocks through its engine, which
  // keeps them from call to call.
  if (EngineMemory* memory = runningEngineMemory()) return takeBlock(*memory, n, filled);
  return allocateFromSystem(n, filled);
}

uint8_t* allocateFromSystem(size_t n, size_t filled) {
#ifdef __linux__
  if (filled >= largeBlockThreshold) return allocateMapped(n);
#else
  (void)filled;
#endif
  // n + 4118 rounded down to 16: the page given up in front, the 8-byte
  // back pointer and the slack of a 16-byte aligned raw block all fit.
  const uint64_t size = (uint64_t(n) + 4118) & ~uint64_t(15);
  uint8_t* raw = static_cast<uint8_t*>(std::malloc(size));
  if (raw == nullptr) return nullptr;
  uint8_t* page = reinterpret_cast<uint8_t*>(reinterpret_cast<uintptr_t>(raw) & ~(pageSize - 1));
  std::memcpy(page + pageSize - 8, &raw, sizeof raw);
  return page + pageSize;
}

void freePageAligned(uint8_t* p) {
  if (EngineMemory* memory = runningEngineMemory(); memory != nullptr && giveBackBlock(*memory, p)) return;
  freeToSystem(p);
}

void freeToSystem(uint8_t* p) {
#ifdef __linux__
  if (isMappedBlock(p)) {
    munmap(reinterpret_cast<void*>(originOf(p) & ~mappedTag), mappedHeader(p).length);
    return;
  }
#endif
  std::free(reinterpret_cast<void*>(originOf(p)));
}

#ifdef __linux__
namespace {
/// Whether the engine running on this thread keeps its blocks for its next
/// call: their memory is then worth more held than given back and faulted in
/// again at every call.
bool blocksAreKept() {
  const EngineMemory* memory = runningEngineMemory();
  return memory != nullptr && memory->keeps;
}
}  // namespace
#endif

void discardPages(uint8_t* p, uint32_t begin, uint32_t end) {
#ifdef __linux__
  if (!isMappedBlock(p) || blocksAreKept()) return;
  const MappedHeader header = mappedHeader(p);
  const uintptr_t first = roundUp(begin, largePageSize);
  const uintptr_t last = end >= header.requested ? header.length - pageSize : end & ~uintptr_t(largePageSize - 1);
  if (first < last) madvise(p + first, last - first, MADV_DONTNEED);
#else
  (void)p;
  (void)begin;
  (void)end;
#endif
}

void writeReleasing(Stage* stage, uint8_t* p, uint32_t length) {
  for (uint32_t written = 0; written < length;) {
    const uint32_t slice = std::min(length - written, largePageSize);
    writeBulkForm(stage, p + written, slice);
    written += slice;
    // The last slice takes the rest of the block along: a block that grew
    // with its bytes ends beyond them.
    discardPages(p, written - slice, written < length ? written : UINT32_MAX);
  }
}

void lendReleasing(Stage* stage, uint8_t* data, uint32_t length) {
  uint8_t* const end = data + length;
  for (uint8_t* from = data; from < end;) {
    const uintptr_t boundary = (reinterpret_cast<uintptr_t>(from) | (largePageSize - 1)) + 1;
    uint8_t* const to = std::min(end, reinterpret_cast<uint8_t*>(boundary));
    lendOutput(stage, from, windowLength(from, to));
#ifdef __linux__
    // Only a stretch that starts and ends on boundaries is whole pages: a
    // large page the lent bytes share with others stays.
    if ((reinterpret_cast<uintptr_t>(from) & (largePageSize - 1)) == 0 && to == reinterpret_cast<uint8_t*>(boundary) &&
        !blocksAreKept())
      madvise(from, largePageSize, MADV_DONTNEED);
#endif
    from = to;
  }
}
