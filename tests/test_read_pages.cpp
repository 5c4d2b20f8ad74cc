// A file's view gives back the pages a run has read for the last time, and
// still reads the same afterwards.
#include <gtest/gtest.h>

#include <cstring>

#include "driver/file_access.h"
#include "tests/cli.h"
#include "tests/resident.h"
#include "tests/test_data.h"

namespace {

TEST(ReadPages, ReleasingDropsThePagesInTheRangeAndKeepsTheViewReadable) {
  TempDir dir;
  const size_t mib = size_t(1) << 20;
  const std::vector<uint8_t> bytes = randomBytes(5 * mib, 3);
  writeAll(dir / "input", bytes);
  const FileHandle file = openInput((dir / "input").c_str());
  ASSERT_NE(file.value, -1);
  const MappingHandle mapping = createMapping(file, bytes.size(), false);
  const uint8_t* view = mapView(mapping);
  ASSERT_NE(view, nullptr);
  ASSERT_EQ(std::memcmp(view, bytes.data(), bytes.size()), 0);  // every page touched
  ASSERT_GE(residentBytesOfMapping(view), bytes.size());

  // The pages whole in the range go; of a view in large pages, the large
  // pages that hold them, and nothing beyond.
  releaseReadPages(view + 10, view + 3 * mib + 10);
  EXPECT_LE(residentBytesOfMapping(view), bytes.size() - (3 * mib - 4096));
  EXPECT_GE(residentBytesOfMapping(view), bytes.size() - 4 * mib);
  EXPECT_EQ(std::memcmp(view, bytes.data(), bytes.size()), 0) << "a released view reads as before";

  releaseView(mapping, const_cast<uint8_t*>(view));
  releaseMapping(mapping);
  closeFile(file);
}

}  // namespace
