// Writes the hand-built hostile packed files into a folder, with a list of
// what each declares and must expand to: for the benchmark report, which
// times them beside zstd -d of the same frames.
#include <cstdio>
#include <filesystem>

#include "tests/hostile_frames.h"
#include "tests/test_data.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 1;
  }
  const std::string folder = argv[1];
  std::filesystem::create_directories(folder);
  std::FILE* list = std::fopen((folder + "/frames.tsv").c_str(), "w");
  if (list == nullptr) return 1;
  std::fprintf(list, "name\tbytes\twindow\tstatus\twhat\n");
  for (const HostileFrame& frame : hostileFrames()) {
    writeAll(folder + "/" + frame.name + ".pt", frame.bytes);
    // The frame alone, for zstd -d.
    writeAll(folder + "/" + frame.name + ".zst", {frame.bytes.begin() + 4, frame.bytes.end()});
    std::fprintf(list, "%s\t%zu\t%llu\t%d\t%s\n", frame.name.c_str(), frame.bytes.size(),
                 static_cast<unsigned long long>(frame.window), frame.status, frame.what.c_str());
  }
  return std::fclose(list) == 0 ? 0 : 1;
}
