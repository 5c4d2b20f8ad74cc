// A committed packed file pins the format: it must expand to its original,
// and the filtered stream inside its frame must be what packing makes now.
#include <gtest/gtest.h>
#include <zstd.h>

#include "tests/cli.h"

namespace {

const std::string files = std::string(PACKTOOL_SOURCE_DIR) + "/tests/files/";

// The content of the zstd frame behind the 4-byte size header.
std::vector<uint8_t> filteredStream(const std::vector<uint8_t>& packed) {
  std::vector<uint8_t> out(packed.size() * 8 + 1024);
  const size_t n = ZSTD_decompress(out.data(), out.size(), packed.data() + 4, packed.size() - 4);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(ZSTD_isError(n) ? 0 : n);
  return out;
}

}  // namespace

TEST(Golden, CommittedPackedFileExpandsToItsOriginal) {
  TempDir dir;
  for (const std::string& program : {packtool(), unpacktool()}) {
    ASSERT_EQ(runProgram(program, {"d", files + "good-zlib1-win64.dll.pt", dir / "out"}).status, 0);
    EXPECT_EQ(readAll(dir / "out"), readAll(files + "good-zlib1-win64.dll"));
  }
}

TEST(Golden, PackingNowGivesTheSameFilteredStream) {
  TempDir dir;
  ASSERT_EQ(runProgram(packtool(), {"c", files + "good-zlib1-win64.dll", dir / "packed", "19"}).status, 0);
  const std::vector<uint8_t> golden = readAll(files + "good-zlib1-win64.dll.pt");
  const std::vector<uint8_t> now = readAll(dir / "packed");
  ASSERT_GT(golden.size(), 4u);
  EXPECT_EQ(std::vector<uint8_t>(now.begin(), now.begin() + 4), std::vector<uint8_t>(golden.begin(), golden.begin() + 4));
  const std::vector<uint8_t> filtered = filteredStream(golden);
  EXPECT_EQ(filteredStream(now), filtered);
  // Table blocks wrap the stream twice: it is the original plus two headers
  // and the side streams, and the DLL has tables.
  EXPECT_GT(filtered.size(), 135168u + 16);
  // With the same zstd the whole file is the same, byte for byte.
  if (ZSTD_versionNumber() == 10504) {
    EXPECT_EQ(now, golden);
  }
}
