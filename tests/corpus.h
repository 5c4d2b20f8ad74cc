// The real executables beside the checkout that tests and benchmarks read
// (PACKTOOL_CORPUS_DIR, see the top CMakeLists.txt); whoever reads them
// skips when they are absent.
#pragma once
#include <cstdint>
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

/// The bytes of one corpus file; empty when it is absent.
inline std::vector<uint8_t> readCorpusFile(const std::string& name) {
  return readAll(corpusDirectory() + "/" + name);
}
