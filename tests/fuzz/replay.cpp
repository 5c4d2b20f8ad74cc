// Runs a fuzz target's LLVMFuzzerTestOneInput over files without libFuzzer,
// so that the ordinary test suite replays every committed seed. Arguments
// are files or folders (every regular file in them, in name order); a
// failing input aborts inside the target, and a run that found no input
// at all fails too, since it would otherwise pass on a mistyped path.
#include <algorithm>  // std::sort
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

/// Feeds one file to the target, announcing it first so that an abort
/// names the input that caused it.
void replay(const std::filesystem::path& path) {
  // c_str() is UTF-16 on Windows; its UTF-8 form prints alike everywhere.
  std::fprintf(stderr, "replaying %s\n", reinterpret_cast<const char*>(path.u8string().c_str()));
  std::ifstream file(path, std::ios::binary);
  const std::vector<uint8_t> bytes(std::istreambuf_iterator<char>(file), {});
  LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::filesystem::path> inputs;
  for (int i = 1; i < argc; ++i) {
    const std::filesystem::path path(argv[i]);
    if (std::filesystem::is_directory(path)) {
      for (const auto& entry : std::filesystem::directory_iterator(path))
        if (entry.is_regular_file()) inputs.push_back(entry.path());
    } else if (std::filesystem::is_regular_file(path)) {
      inputs.push_back(path);
    }
  }
  std::sort(inputs.begin(), inputs.end());
  for (const auto& path : inputs) replay(path);
  std::fprintf(stderr, "%zu inputs replayed\n", inputs.size());
  return inputs.empty() ? 1 : 0;
}
