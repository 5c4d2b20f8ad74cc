// The real executables beside the checkout that tests and benchmarks read
// (PACKTOOL_CORPUS_DIR, see the top CMakeLists.txt); whoever reads them
// skips when they are absent, or fails where test.sh has made them required.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/test_data.h"

/// Every file of the corpus, as its MANIFEST.tsv lists them.
constexpr const char* corpusFiles[] = {
    "7za-win64.exe",     "esbuild-win64.exe",       "ipxe.efi",          "libvips-cpp-win64.dll",
    "libvips-win64.dll", "lightningcss-win64.node", "rollup-win64.node", "shimx64.efi",
    "syslinux-x64.efi",  "systemd-bootx64.efi",     "wine-kernelbase.dll", "zlib1-win64.dll",
};

/// The corpus directory, for messages.
inline std::string corpusDirectory() { return PACKTOOL_CORPUS_DIR; }

/// One line of a corpus manifest (corpus/*.tsv): its first three columns.
struct ManifestRow {
  std::string file;    ///< the file's name in its corpus folder
  std::string bytes;   ///< its size, as written
  std::string sha256;  ///< its SHA-256 in lower-case hexadecimal
};

/// The rows of the source tree's corpus/NAME.tsv, its header line left out;
/// none when it cannot be read.
inline std::vector<ManifestRow> corpusManifest(const std::string& name) {
  std::ifstream manifest(std::string(PACKTOOL_SOURCE_DIR) + "/corpus/" + name + ".tsv");
  std::vector<ManifestRow> rows;
  std::string line;
  std::getline(manifest, line);  // the column names
  while (std::getline(manifest, line)) {
    std::istringstream fields(line);
    ManifestRow row;
    std::getline(fields, row.file, '\t');
    std::getline(fields, row.bytes, '\t');
    std::getline(fields, row.sha256, '\t');
    rows.push_back(row);
  }
  return rows;
}

/// Whether a missing corpus fails a test rather than skipping it: test.sh
/// sets PACKTOOL_REQUIRE_CORPUS=1 once it has checked every file's hash, so
/// that a test that still finds none cannot pass by skipping.
inline bool corpusRequired() {
  const char* required = std::getenv("PACKTOOL_REQUIRE_CORPUS");
  return required != nullptr && std::string(required) == "1";
}

/// Ends the test when the corpus is not there (present is false): a skip, or
/// a failure where the corpus is required. A macro, since only the test's own
/// body can end it.
#define SKIP_WITHOUT_CORPUS(present)                                    \
  do {                                                                  \
    if (!(present)) {                                                   \
      if (corpusRequired()) FAIL() << "no corpus at " << corpusDirectory(); \
      GTEST_SKIP() << "no corpus at " << corpusDirectory();             \
    }                                                                   \
  } while (0)

/// The bytes of one corpus file; empty when it is absent.
inline std::vector<uint8_t> readCorpusFile(const std::string& name) {
  return readAll(corpusDirectory() + "/" + name);
}
