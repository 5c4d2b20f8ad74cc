// Committed packed files pin the format: every good one must expand to its
// original with both programs, every damaged one must end with status 6,
// and packing the corpus now must give exactly the packed bytes on record.
#include <gtest/gtest.h>
#include <zstd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "packtool.h"
#include "tests/cli.h"
#include "tests/corpus.h"
#include "tests/sha256.h"

namespace {

const std::string golden = std::string(PACKTOOL_SOURCE_DIR) + "/tests/golden/";

/// Largest golden file: small enough to read at a glance in a hex dump.
constexpr uintmax_t maxGoldenFile = 64 * 1024;

#ifndef UNDER_ASAN
/// Address space a damaged file may cost: far below what a header's claim
/// of up to 4 GiB would take if it were trusted. (AddressSanitizer's shadow
/// memory does not fit any such limit.)
constexpr uint64_t damagedFileAddressSpace = 64ull << 20;
#endif

/// One line of the golden README's table.
struct GoldenFile {
  std::string name;      ///< file name in tests/golden/
  std::string expanded;  ///< SHA-256 of the original for a good file, "status 6" for a bad one
};

/// The README's rows, one per golden file, in its order.
std::vector<GoldenFile> readmeRows() {
  std::ifstream readme(golden + "README.md");
  std::vector<GoldenFile> rows;
  for (std::string line; std::getline(readme, line);) {
    if (line.rfind("| `", 0) != 0) continue;
    const size_t nameEnd = line.find('`', 3);
    const size_t lastCell = line.rfind(" | ");
    rows.push_back({line.substr(3, nameEnd - 3), line.substr(lastCell + 3, line.size() - lastCell - 5)});
  }
  return rows;
}

bool isGood(const GoldenFile& file) { return file.name.rfind("good-", 0) == 0; }

// The content of the zstd frame behind the 4-byte size header.
std::vector<uint8_t> filteredStream(const std::vector<uint8_t>& packed) {
  std::vector<uint8_t> out(packed.size() * 8 + 1024);
  const size_t n = ZSTD_decompress(out.data(), out.size(), packed.data() + 4, packed.size() - 4);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(ZSTD_isError(n) ? 0 : n);
  return out;
}

}  // namespace

TEST(Golden, EveryFileHasOneReadmeLineAndStaysSmall) {
  std::map<std::string, int> listed;
  for (const GoldenFile& row : readmeRows()) {
    ++listed[row.name];
    if (isGood(row)) {
      EXPECT_EQ(row.expanded.size(), 64u) << row.name;
      EXPECT_EQ(row.expanded.find_first_not_of("0123456789abcdef"), std::string::npos) << row.name;
    } else {
      EXPECT_EQ(row.name.rfind("bad-", 0), 0u) << row.name;
      EXPECT_EQ(row.expanded, "status 6") << row.name;
    }
  }
  std::map<std::string, int> present;
  for (const auto& entry : std::filesystem::directory_iterator(golden)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("good-", 0) != 0 && name.rfind("bad-", 0) != 0) continue;
    ++present[name];
    EXPECT_LE(entry.file_size(), maxGoldenFile) << name;
  }
  EXPECT_EQ(listed, present);
  EXPECT_GE(present.size(), 2u);
}

TEST(Golden, GoodFilesExpandByteForByte) {
  TempDir dir;
  for (const GoldenFile& file : readmeRows()) {
    if (!isGood(file)) continue;
    for (const std::string& program : {packtool(), unpacktool()}) {
      std::filesystem::remove(dir / "out");
      EXPECT_EQ(runProgram(program, {"d", golden + file.name, dir / "out"}).status, 0) << file.name;
      EXPECT_EQ(sha256Hex(readAll(dir / "out")), file.expanded) << file.name << " by " << program;
    }
  }
}

TEST(Golden, DamagedFilesEndWithStatusSixInLittleMemory) {
  TempDir dir;
  ChildSetup setup;
#ifndef UNDER_ASAN
  setup.addressSpace = damagedFileAddressSpace;
#endif
  for (const GoldenFile& file : readmeRows()) {
    if (isGood(file)) continue;
    for (const std::string& program : {packtool(), unpacktool()}) {
      EXPECT_EQ(runProgram(program, {"d", golden + file.name, dir / "out"}, setup).status, 6)
          << file.name << " by " << program;
      EXPECT_FALSE(exists(dir / "out")) << file.name;
      EXPECT_TRUE(temporaryFiles(dir.path).empty()) << file.name;
    }
  }
}

TEST(Golden, TheLibraryExpandsEveryFileAsTheProgramsDo) {
  // A capacity of the header's claim, up to a bound a damaged claim cannot
  // pass: beyond it the library refuses before writing.
  constexpr uint64_t largestCapacity = 16ull << 20;
  for (const GoldenFile& file : readmeRows()) {
    const std::vector<uint8_t> packed = readAll(golden + file.name);
    uint64_t claimed = 0;
    packtool_expanded_size(packed.data(), packed.size(), &claimed);
    const size_t capacity = size_t(claimed < largestCapacity ? claimed : largestCapacity);
    std::vector<uint8_t> out(capacity + 1);
    size_t written = 0;
    const int status = packtool_expand(out.data(), capacity, packed.data(), packed.size(), &written);
    if (isGood(file)) {
      EXPECT_EQ(status, PACKTOOL_OK) << file.name;
      out.resize(written);
      EXPECT_EQ(sha256Hex(out), file.expanded) << file.name;
    } else {
      EXPECT_EQ(status, claimed > capacity ? int(PACKTOOL_DST_TOO_SMALL) : int(PACKTOOL_DAMAGED)) << file.name;
    }
  }
}

TEST(Golden, CommittedPackedFileExpandsToItsOriginal) {
  TempDir dir;
  for (const std::string& program : {packtool(), unpacktool()}) {
    ASSERT_EQ(runProgram(program, {"d", golden + "good-zlib1-win64.dll.pt", dir / "out"}).status, 0);
    EXPECT_EQ(readAll(dir / "out"), peFixture());
  }
}

TEST(Golden, PackingNowGivesTheSameFilteredStream) {
  TempDir dir;
  ASSERT_EQ(runProgram(packtool(), {"c", std::string(PACKTOOL_SOURCE_DIR) + "/tests/files/good-zlib1-win64.dll",
                                    dir / "packed", "19"})
                .status,
            0);
  const std::vector<uint8_t> committed = readAll(golden + "good-zlib1-win64.dll.pt");
  const std::vector<uint8_t> now = readAll(dir / "packed");
  ASSERT_GT(committed.size(), 4u);
  EXPECT_EQ(std::vector<uint8_t>(now.begin(), now.begin() + 4),
            std::vector<uint8_t>(committed.begin(), committed.begin() + 4));
  const std::vector<uint8_t> filtered = filteredStream(committed);
  EXPECT_EQ(filteredStream(now), filtered);
  // Table blocks wrap the stream twice: it is the original plus two headers
  // and the side streams, and the DLL has tables.
  EXPECT_GT(filtered.size(), 135168u + 16);
  // With the same zstd the whole file is the same, byte for byte.
  if (ZSTD_versionNumber() == 10504) {
    EXPECT_EQ(now, committed);
  }
}

// ---- The corpus's packed bytes, one test per level ---------------------------

class PackedCorpus : public testing::TestWithParam<int> {};

TEST_P(PackedCorpus, PackingGivesTheBytesOnRecord) {
  SKIP_WITHOUT_CORPUS(!readCorpusFile(corpusFiles[0]).empty());
  const std::string level = std::to_string(GetParam());
  std::map<std::string, std::pair<uint64_t, std::string>> recorded;  // file: packed size, SHA-256
  std::ifstream table(golden + "packed-corpus.tsv");
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string file, rowLevel, digest;
    uint64_t size = 0;
    std::getline(fields, file, '\t');
    std::getline(fields, rowLevel, '\t');
    fields >> size >> digest;
    if (rowLevel == level) recorded[file] = {size, digest};
  }
  ASSERT_EQ(recorded.size(), std::size(corpusFiles));
  TempDir dir;
  for (const char* file : corpusFiles) {
    ASSERT_EQ(runProgram(packtool(), {"c", corpusDirectory() + "/" + file, dir / "packed", level}).status, 0) << file;
    const std::vector<uint8_t> packed = readAll(dir / "packed");
    EXPECT_EQ(packed.size(), recorded[file].first) << file << " at level " << level;
    EXPECT_EQ(sha256Hex(packed), recorded[file].second) << file << " at level " << level;
    std::filesystem::remove(dir / "packed");
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, PackedCorpus, testing::Values(1, 3, 9, 19));

TEST(PackedCorpus, TheManifestListsTheFilesTheTestsRead) {
  // corpus/x64.tsv is what test.sh fetches and checks; the tests read
  // corpusFiles, and packed-corpus.tsv pins each of them at four levels.
  std::set<std::string> listed;
  for (const ManifestRow& row : corpusManifest("x64")) {
    EXPECT_EQ(row.sha256.size(), 64u) << row.file;
    EXPECT_EQ(row.bytes.find_first_not_of("0123456789"), std::string::npos) << row.file;
    listed.insert(row.file);
  }
  EXPECT_EQ(listed, std::set<std::string>(std::begin(corpusFiles), std::end(corpusFiles)));
  std::ifstream table(golden + "packed-corpus.tsv");
  std::string line;
  std::getline(table, line);  // the column names
  std::map<std::string, int> levels;
  while (std::getline(table, line)) ++levels[line.substr(0, line.find('\t'))];
  for (const std::string& file : listed) EXPECT_EQ(levels[file], 4) << file;
}
