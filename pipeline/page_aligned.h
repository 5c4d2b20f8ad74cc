// Heap blocks whose usable area starts on a 4096-byte page boundary.
#pragma once
#include <cstddef>
#include <cstdint>

#include "pipeline/stage.h"  // Stage

/// Blocks from this size on are whole-file buffers; where the system allows,
/// they are mapped on their own, start on a large-page boundary and use
/// large pages (see allocatePageAligned). From about this size one 2 MiB
/// page, zeroed at once, costs less than faulting the block's 4 KiB pages
/// one by one; below it a large page would mostly hold nothing.
constexpr uint32_t largeBlockThreshold = 512u << 10;

/// Size of a large page, and the alignment of a large block's usable area.
constexpr uint32_t largePageSize = 2u << 20;

// Returns at least n usable bytes starting on a page boundary, or null when
// the heap is exhausted. The block's origin sits in the 8 bytes below. On
// Linux a block of largeBlockThreshold bytes or more is a mapping of its own
// whose usable area starts on a largePageSize boundary and is backed by large
// pages where the kernel has them: a block filled from end to end then costs
// one fault per 2 MiB instead of one per 4 KiB, and its memory goes back to
// the system as soon as it is released. n may pass 4 GiB: zstd's tables for
// a large input at a high level do.
uint8_t* allocatePageAligned(size_t n);

// allocatePageAligned for a block of which no more than `filled` bytes are
// ever touched: a large block only when those reach largeBlockThreshold, since
// a large page is taken whole by its first touch.
uint8_t* allocatePageAlignedFor(size_t n, size_t filled);

// Takes the memory of the first length bytes of block p, from
// allocatePageAligned, at once: for a block about to be written from end to
// end. It comes a large page at a time while the kernel hands each out
// faster than small pages would come (1 GB/s); from the first slower one on,
// the rest of the block, taken now and touched later alike, is in small
// pages. A kernel that gives large pages back to a hypervisor as soon as
// they are free can take 20 times as long to hand one out again as it takes
// for small pages, which come from memory just freed. A small block, a
// system without mapped blocks and a kernel without MADV_POPULATE_WRITE
// leave the pages to come as touched.
void populatePages(uint8_t* p, size_t length);

// Releases a block returned by allocatePageAligned or allocatePageAlignedFor.
void freePageAligned(uint8_t* p);

// Gives the memory of [begin, end) of block p, offsets into one block from
// allocatePageAligned, back to the system while the block stays valid: a
// caller done with a stretch of a whole-file buffer no longer holds it. Only
// whole large pages of a mapped block go (discarding part of one would make
// the kernel split it first); a range that reaches the block's end takes the
// small pages of its tail along. Elsewhere nothing happens. The bytes
// given back are undefined afterwards and cost a fresh fault when touched.
void discardPages(uint8_t* p, uint32_t begin, uint32_t end);

// Inside a stage body only: writes the first length bytes of block p to the
// stage's output in bulk form, giving their memory back a large page at a
// time as they leave (discardPages), and with the last of them the rest of
// the block. For a whole-file block that nothing reads again: the stage
// after this one is meanwhile filling a block as large, so the two together
// hold about one block instead of two.
void writeReleasing(Stage* stage, uint8_t* p, uint32_t length);

// Inside a stage body only: lends the length bytes at data (lendOutput) a
// stretch at a time, each ending on a large page boundary, and gives the
// memory of each stretch's whole large pages back once the reader is done
// with it. Lent bytes are the reader's to rewrite, and one that is done with
// them no longer needs them: for a whole-file stream in a block that nothing
// reads again, whose reader is meanwhile filling a block as large.
void lendReleasing(Stage* stage, uint8_t* data, uint32_t length);
