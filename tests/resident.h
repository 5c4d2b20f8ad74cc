// Whether memory is in use, for the tests that check it is given back.
// Linux only: it asks mincore.
#pragma once
#include <sys/mman.h>  // mincore

#include <cstddef>
#include <cstdint>
#include <vector>

/// Whether any 4 KiB page of [from, from + length) is in memory; from must
/// lie on a page boundary.
inline bool anyResident(const uint8_t* from, size_t length) {
  std::vector<unsigned char> pages((length + 4095) / 4096);
  if (mincore(const_cast<uint8_t*>(from), length, pages.data()) != 0) return true;  // the test then fails
  for (unsigned char page : pages)
    if ((page & 1) != 0) return true;
  return false;
}
