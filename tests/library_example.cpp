// Packs a file into memory and expands it back through the library, as a
// C++ program that includes only packtool.h would; the README's C++ example.
// Usage: library_example_cpp FILE; exits 0 when the bytes come back.
#include <packtool.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::ifstream file(argv[1], std::ios::binary);
  if (!file) return 2;
  const std::vector<unsigned char> original{std::istreambuf_iterator<char>(file), {}};

  std::vector<unsigned char> packed(packtool_pack_bound(original.size()));
  size_t packedSize = 0;
  if (const int status = packtool_pack(packed.data(), packed.size(), original.data(), original.size(), 19, &packedSize);
      status != PACKTOOL_OK) {
    std::fprintf(stderr, "pack: %s\n", packtool_status_text(status));
    return 1;
  }
  packed.resize(packedSize);

  uint64_t claimed = 0;
  if (packtool_expanded_size(packed.data(), packed.size(), &claimed) != PACKTOOL_OK) return 1;
  std::vector<unsigned char> expanded(claimed);
  size_t expandedSize = 0;
  if (const int status = packtool_expand(expanded.data(), expanded.size(), packed.data(), packed.size(), &expandedSize);
      status != PACKTOOL_OK) {
    std::fprintf(stderr, "expand: %s\n", packtool_status_text(status));
    return 1;
  }
  std::printf("%zu bytes packed into %zu by libpacktool %s\n", original.size(), packed.size(),
              packtool_version_string());
  return expanded == original ? 0 : 1;
}
