// Page-aligned blocks: alignment and usable size for small and large blocks,
// and which memory discardPages gives back. Large blocks are Linux's own.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "pipeline/page_aligned.h"
#include "tests/resident.h"

namespace {

constexpr uintptr_t pageSize = 4096;

#ifdef __linux__
constexpr uintptr_t largeAlignment = largePageSize;  ///< where a large block starts
#else
constexpr uintptr_t largeAlignment = pageSize;
#endif

/// Whether every byte of [from, from + length) is value.
bool allBytes(const uint8_t* from, size_t length, uint8_t value) {
  for (size_t i = 0; i < length; ++i)
    if (from[i] != value) return false;
  return true;
}

/// Whether the 4 KiB page at page belongs to any mapping.
bool isMapped(const uint8_t* page) {
  unsigned char state;
  return mincore(const_cast<uint8_t*>(page), pageSize, &state) == 0;
}

TEST(PageAligned, EveryBlockStartsOnItsBoundaryAndHoldsItsBytes) {
  struct Case {
    uint32_t n;
    uintptr_t alignment;
  };
  const Case cases[] = {
      {0, pageSize},
      {1, pageSize},
      {65536, pageSize},
      {largeBlockThreshold - 1, pageSize},
      {largeBlockThreshold, largeAlignment},
      {3 * largePageSize + 123, largeAlignment},
  };
  for (const Case& c : cases) {
    uint8_t* p = allocatePageAligned(c.n);
    ASSERT_NE(p, nullptr) << c.n;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % c.alignment, 0u) << c.n;
    std::memset(p, 0xA5, c.n);
    EXPECT_TRUE(allBytes(p, c.n, 0xA5)) << c.n;
    freePageAligned(p);
  }
}

TEST(PageAligned, BlocksMayPassFourGiB) {
#ifndef __linux__
  GTEST_SKIP() << "large blocks are Linux mappings";
#endif
  if (!kernelHasLargePages()) GTEST_SKIP() << "the kernel has no large pages";
  // Only the ends are touched: the pages between cost nothing.
  const size_t n = (size_t(5) << 30) + 123;
  const uint64_t before = largeBlockMappedBytes();
  uint8_t* p = allocatePageAligned(n);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % largeAlignment, 0u);
  EXPECT_GE(largeBlockMappedBytes(), before + n);
  p[0] = 1;
  p[n - 1] = 2;
  EXPECT_EQ(p[0] + p[n - 1], 3);
  freePageAligned(p);
  EXPECT_EQ(largeBlockMappedBytes(), before);
}

TEST(PageAligned, DiscardGivesBackWholeLargePagesOfALargeBlock) {
#ifndef __linux__
  GTEST_SKIP() << "large blocks are Linux mappings";
#endif
  const uint32_t n = 3 * largePageSize + 100;
  uint8_t* p = allocatePageAligned(n);
  ASSERT_NE(p, nullptr);
  std::memset(p, 0xAB, n);
  // The mapping ends with the block's last small page: its tail never takes
  // a large page whole.
  const uintptr_t mappedEnd = (n + pageSize - 1) & ~(pageSize - 1);
  EXPECT_TRUE(isMapped(p + mappedEnd - pageSize));
  EXPECT_FALSE(isMapped(p + mappedEnd));

  // Only the large page wholly inside the range goes.
  discardPages(p, 1, 2 * largePageSize + 5);
  EXPECT_FALSE(anyResident(p + largePageSize, largePageSize));
  EXPECT_TRUE(allBytes(p, largePageSize, 0xAB));
  EXPECT_TRUE(allBytes(p + largePageSize, largePageSize, 0));
  EXPECT_TRUE(allBytes(p + 2 * largePageSize, n - 2 * largePageSize, 0xAB));

  // A range that reaches the end takes the tail behind the last large page.
  discardPages(p, 2 * largePageSize, n);
  EXPECT_FALSE(anyResident(p + 2 * largePageSize, n - 2 * largePageSize));
  EXPECT_TRUE(allBytes(p, largePageSize, 0xAB));
  EXPECT_TRUE(allBytes(p + 2 * largePageSize, n - 2 * largePageSize, 0));

  // The block stays usable.
  std::memset(p, 0x5A, n);
  EXPECT_TRUE(allBytes(p, n, 0x5A));
  freePageAligned(p);
}

TEST(PageAligned, PopulateTakesTheRangeAtOnceAndNothingBehindIt) {
#ifndef __linux__
  GTEST_SKIP() << "large blocks are Linux mappings";
#endif
  void* probe = mmap(nullptr, pageSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(probe, MAP_FAILED);
  const bool kernelPopulates = madvise(probe, pageSize, MADV_POPULATE_WRITE) == 0;
  munmap(probe, pageSize);
  if (!kernelPopulates) GTEST_SKIP() << "the kernel cannot populate pages ahead";
  // Long enough for several steps, and for a step cut short at the end.
  const size_t n = 40 * size_t(largePageSize) + 5000;
  const size_t taken = 37 * size_t(largePageSize) + 3 * pageSize;
  uint8_t* p = allocatePageAligned(n);
  ASSERT_NE(p, nullptr);
  EXPECT_FALSE(anyResident(p, n));
  populatePages(p, taken);
  for (size_t page = 0; page < taken; page += pageSize) ASSERT_TRUE(anyResident(p + page, pageSize)) << page;
  // A large page taken for the range's last bytes reaches beyond them.
  const size_t reach = (taken + largePageSize - 1) / largePageSize * largePageSize;
  EXPECT_FALSE(anyResident(p + reach, n - reach));
  EXPECT_TRUE(allBytes(p, taken, 0));
  std::memset(p, 0x77, n);
  EXPECT_TRUE(allBytes(p, n, 0x77));
  freePageAligned(p);

  // A small block is malloc's memory, left as it is.
  uint8_t* small = allocatePageAligned(largeBlockThreshold - 1);
  ASSERT_NE(small, nullptr);
  std::memset(small, 0x11, largeBlockThreshold - 1);
  populatePages(small, largeBlockThreshold - 1);
  EXPECT_TRUE(allBytes(small, largeBlockThreshold - 1, 0x11));
  freePageAligned(small);
}

TEST(PageAligned, DiscardLeavesSmallBlocksAlone) {
  struct Case {
    uint32_t n, filled;
  };
  // The second is large but will be touched too little to take large pages.
  for (const Case c : {Case{largeBlockThreshold - 1, largeBlockThreshold - 1},
                       Case{3 * largePageSize, largeBlockThreshold - 1}}) {
    uint8_t* p = allocatePageAlignedFor(c.n, c.filled);
    ASSERT_NE(p, nullptr) << c.n;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % pageSize, 0u) << c.n;
    std::memset(p, 0x3C, c.n);
    discardPages(p, 0, c.n);
    EXPECT_TRUE(allBytes(p, c.n, 0x3C)) << c.n;
    freePageAligned(p);
  }
}

}  // namespace
