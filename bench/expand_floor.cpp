// The floor under expanding: what a run that did nothing but the necessary
// would take. zstd decodes the frame in one pass straight into the mapped
// output file, with no window of its own, and one pass over the result at
// memory bandwidth stands for the filters (the table passes restore in
// place, the x86 filter reads and writes each byte once); the output is cut
// to the original's size. Timed as a whole process beside unpacktool d:
//   expand_floor PACKED OUTPUT
// Linux only; it checks nothing about the bytes (the filters are not run).
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_d_stableOutBuffer, ZSTD_decompressBound
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s PACKED OUTPUT\n", argv[0]);
    return 1;
  }
  const int in = open(argv[1], O_RDONLY);
  struct stat info;
  if (in < 0 || fstat(in, &info) != 0 || info.st_size < 4) return 2;
  const size_t packedSize = size_t(info.st_size);
  const auto* packed = static_cast<const uint8_t*>(mmap(nullptr, packedSize, PROT_READ, MAP_PRIVATE, in, 0));
  if (packed == MAP_FAILED) return 4;
  uint32_t size;
  std::memcpy(&size, packed, 4);
  const uint8_t* frame = packed + 4;
  const size_t frameSize = packedSize - 4;
  // The frame holds the side streams beside the original's bytes: the view
  // takes all zstd can decode to.
  const unsigned long long bound = ZSTD_decompressBound(frame, frameSize);
  if (bound == ZSTD_CONTENTSIZE_ERROR) return 6;
  const int out = open(argv[2], O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (out < 0 || ftruncate(out, off_t(bound)) != 0) return 3;
  auto* view = static_cast<uint8_t*>(mmap(nullptr, bound, PROT_READ | PROT_WRITE, MAP_SHARED, out, 0));
  if (view == MAP_FAILED) return 4;

  ZSTD_DCtx* context = ZSTD_createDCtx();
  ZSTD_DCtx_setParameter(context, ZSTD_d_windowLogMax, 31);
  ZSTD_DCtx_setParameter(context, ZSTD_d_stableOutBuffer, 1);  // decode into the view, no window
  ZSTD_inBuffer input = {frame, frameSize, 0};
  ZSTD_outBuffer output = {view, size_t(bound), 0};
  size_t hint = 1;
  while (hint != 0 && input.pos < input.size) {
    hint = ZSTD_decompressStream(context, &output, &input);
    if (ZSTD_isError(hint)) return 6;
  }
  ZSTD_freeDCtx(context);
  // The filters at memory bandwidth: the original's bytes read and written
  // once, moved down over the two passes' first length fields.
  const size_t moved = output.pos > 8 ? output.pos - 8 : 0;
  std::memmove(view, view + 8, moved < size ? moved : size);
  munmap(view, bound);
  munmap(const_cast<uint8_t*>(packed), packedSize);
  if (ftruncate(out, off_t(size)) != 0) return 4;
  close(out);
  close(in);
  return 0;
}
