// Heap blocks whose usable area starts on a 4096-byte page boundary.
#pragma once
#include <cstdint>

// Returns at least n usable bytes starting on a page boundary, or null when
// the heap is exhausted. The raw block's address sits in the 8 bytes below.
uint8_t* allocatePageAligned(uint32_t n);

// Releases a block returned by allocatePageAligned.
void freePageAligned(uint8_t* p);
