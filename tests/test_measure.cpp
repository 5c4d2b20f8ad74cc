// Measuring the input: the end seek, and the read probe that stands in for
// it when the file cannot seek to its end.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "driver/file_access.h"

namespace {

std::vector<std::pair<uint64_t, uint32_t>> reads;  // (offset, count) of every probe read

// An end seek that fails, as on a file that cannot seek to its end.
bool seekFailingAtEnd(FileHandle file, int64_t distance, SeekMethod method, uint64_t* position) {
  return method != SeekEnd && seekFile(file, distance, method, position);
}
uint32_t recordingRead(FileHandle file, uint8_t* area, uint32_t n) {
  const uint64_t offset = uint64_t(::lseek(int(file.value), 0, SEEK_CUR));
  const uint32_t count = readFile(file, area, n);
  reads.emplace_back(offset, count);
  return count;
}
const MeasureOps probeOnly = {seekFailingAtEnd, recordingRead};

struct TempFile {
  std::string path;
  explicit TempFile(uint64_t length) {
    char name[] = "/tmp/packtool-measure-XXXXXX";
    const int fd = ::mkstemp(name);
    path = name;
    if (length > 0 && length < (1u << 20)) {
      const std::vector<uint8_t> bytes(length, 0x5A);
      EXPECT_EQ(::write(fd, bytes.data(), length), ssize_t(length));
    } else if (length > 0) {
      EXPECT_EQ(::ftruncate(fd, off_t(length)), 0);  // sparse
    }
    ::close(fd);
  }
  ~TempFile() { ::unlink(path.c_str()); }
};

}  // namespace

TEST(Measure, ProbeFindsEveryLengthWhenTheEndSeekFails) {
  for (uint64_t length : {0u, 1u, 2u, 100u, 65535u, 65536u, 65537u, 131071u, 131072u, 131073u, 200000u}) {
    TempFile file(length);
    FileHandle handle = openInput(file.path.c_str());
    ASSERT_GE(handle.value, 0);
    reads.clear();
    uint64_t size = ~uint64_t(0);
    ASSERT_TRUE(querySize(handle, probeOnly, &size));
    EXPECT_EQ(size, length);
    EXPECT_FALSE(reads.empty()) << "the probe must have run";
    EXPECT_EQ(::lseek(int(handle.value), 0, SEEK_CUR), 0) << "position restored";
    closeFile(handle);
  }
}

TEST(Measure, ProbeReadsWhereExpected) {
  struct Case {
    uint64_t length;
    std::pair<uint64_t, uint32_t> lastRead;  // the short read that settles the size
  };
  for (const Case& c : {Case{100, {64, 36}}, Case{65536, {32768, 32768}}, Case{131072, {65536 + 32768, 32768}},
                        Case{1, {0, 1}}, Case{0, {0, 0}}}) {
    TempFile file(c.length);
    FileHandle handle = openInput(file.path.c_str());
    reads.clear();
    uint64_t size;
    ASSERT_TRUE(probeSize(handle, probeOnly, &size));
    EXPECT_EQ(size, c.length);
    ASSERT_FALSE(reads.empty());
    EXPECT_EQ(reads.back(), c.lastRead) << c.length;
    closeFile(handle);
  }
}

TEST(Measure, EndSeekMeasuresOrdinaryFilesWithoutTheProbe) {
  // Lengths past 32 bits, and all ones in the low 32 bits, are plain lengths.
  for (uint64_t length : {uint64_t(0), uint64_t(4096), uint64_t(0xFFFFFFFF), uint64_t(0x100000005)}) {
    TempFile file(length);
    FileHandle handle = openInput(file.path.c_str());
    const MeasureOps recording = {seekFile, recordingRead};
    reads.clear();
    uint64_t size = 0;
    ASSERT_TRUE(querySize(handle, recording, &size));
    EXPECT_EQ(size, length);
    EXPECT_TRUE(reads.empty());
    closeFile(handle);
  }
}
