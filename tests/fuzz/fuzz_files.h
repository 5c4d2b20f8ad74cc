// Scratch files for the targets that run the real programs' driver in
// process: the input written to a file, the output read back.
#pragma once
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>  // std::fopen, std::remove
#include <string>
#include <vector>

#include "tests/fuzz/fuzz_helpers.h"

/// A file under /dev/shm named for this process, so that parallel fuzzing
/// jobs and replays never share one; removed again when the process ends
/// normally.
struct ScratchFile {
  std::string path;  ///< absolute path of the file

  explicit ScratchFile(const char* role)
      : path("/dev/shm/packtool-fuzz-" + std::to_string(getpid()) + "-" + role) {}
  ~ScratchFile() { std::remove(path.c_str()); }
};

/// Replaces the file's contents with size bytes from data.
inline void writeFile(const ScratchFile& file, const uint8_t* data, size_t size) {
  std::FILE* f = std::fopen(file.path.c_str(), "wb");
  FUZZ_ASSERT(f != nullptr);
  FUZZ_ASSERT(size == 0 || std::fwrite(data, 1, size, f) == size);
  FUZZ_ASSERT(std::fclose(f) == 0);
}

/// The file's whole contents.
inline std::vector<uint8_t> readFile(const ScratchFile& file) {
  struct stat info;
  FUZZ_ASSERT(stat(file.path.c_str(), &info) == 0);
  std::vector<uint8_t> bytes(size_t(info.st_size));
  std::FILE* f = std::fopen(file.path.c_str(), "rb");
  FUZZ_ASSERT(f != nullptr);
  FUZZ_ASSERT(bytes.empty() || std::fread(bytes.data(), 1, bytes.size(), f) == bytes.size());
  std::fclose(f);
  return bytes;
}

/// The file's length in bytes.
inline uint64_t fileLength(const ScratchFile& file) {
  struct stat info;
  FUZZ_ASSERT(stat(file.path.c_str(), &info) == 0);
  return uint64_t(info.st_size);
}
