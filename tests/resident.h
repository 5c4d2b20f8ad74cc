// Whether memory is in use, for the tests that check it is given back.
// Linux only: it asks mincore and the process's own map.
#pragma once
#include <sys/mman.h>  // mincore

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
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

/// Bytes of this process's mappings that say whether they want large pages
/// ("hg" for MADV_HUGEPAGE, or "nh" for MADV_NOHUGEPAGE where populatePages
/// went on in small pages, among the VmFlags of /proc/self/smaps): the large
/// blocks of allocatePageAligned and nothing else in a test program. Whether
/// the kernel then hands out large pages does not change it.
inline uint64_t largeBlockMappedBytes() {
  std::ifstream smaps("/proc/self/smaps");
  uint64_t total = 0, mappingSize = 0;
  for (std::string line; std::getline(smaps, line);) {
    unsigned long long from, to;
    if (std::sscanf(line.c_str(), "%llx-%llx ", &from, &to) == 2) {
      mappingSize = to - from;
    } else if (line.rfind("VmFlags:", 0) == 0) {
      std::istringstream flags(line.substr(8));
      for (std::string flag; flags >> flag;)
        if (flag == "hg" || flag == "nh") total += mappingSize;
    }
  }
  return total;
}

/// Bytes of the mapping that holds address which are in this process's
/// memory (its Rss in /proc/self/smaps); a file's cached pages that the
/// process does not map are not counted.
inline uint64_t residentBytesOfMapping(const void* address) {
  std::ifstream smaps("/proc/self/smaps");
  const auto at = reinterpret_cast<uintptr_t>(address);
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    unsigned long long from, to, kib;
    if (std::sscanf(line.c_str(), "%llx-%llx ", &from, &to) == 2) {
      inside = from <= at && at < to;
    } else if (inside && std::sscanf(line.c_str(), "Rss: %llu kB", &kib) == 1) {
      return kib * 1024;
    }
  }
  return 0;
}

/// Whether the kernel knows large pages at all; without them no mapping asks
/// for them.
inline bool kernelHasLargePages() { return bool(std::ifstream("/sys/kernel/mm/transparent_hugepage/enabled")); }
