/* Packs a file into memory and expands it back through the library, as a C
   program that includes only packtool.h would; also the README's example.
   Usage: library_example FILE; exits 0 when the bytes come back. */
#include <packtool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  FILE* file = fopen(argv[1], "rb");
  if (!file) return 2;
  fseek(file, 0, SEEK_END);
  const size_t size = (size_t)ftell(file);
  rewind(file);
  unsigned char* original = malloc(size + 1);
  if (!original || fread(original, 1, size, file) != size) return 2;
  fclose(file);

  const size_t bound = packtool_pack_bound(size);
  unsigned char* packed = malloc(bound);
  size_t packedSize = 0;
  int status = packtool_pack(packed, bound, original, size, 19, &packedSize);
  if (status != PACKTOOL_OK) {
    fprintf(stderr, "pack: %s\n", packtool_status_text(status));
    return 1;
  }

  uint64_t claimed = 0;
  status = packtool_expanded_size(packed, packedSize, &claimed);
  if (status != PACKTOOL_OK || claimed != size) return 1;
  unsigned char* expanded = malloc(size + 1);
  size_t expandedSize = 0;
  status = packtool_expand(expanded, size, packed, packedSize, &expandedSize);
  if (status != PACKTOOL_OK) {
    fprintf(stderr, "expand: %s\n", packtool_status_text(status));
    return 1;
  }
  printf("%zu bytes packed into %zu\n", size, packedSize);
  const int same = expandedSize == size && memcmp(original, expanded, size) == 0;
  free(original);
  free(packed);
  free(expanded);
  return same ? 0 : 1;
}
