// Hand-built packed files whose few kilobytes of zstd block headers claim
// gigabytes: what a hostile upload can hold, made byte by byte so that no
// compressor's choices stand between the file and what it claims.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

/// One hand-built packed file and what expanding it must come to.
struct HostileFrame {
  std::string name;           ///< file name, and the case in messages
  std::string what;           ///< what the file is, for the benchmark report
  uint64_t window;            ///< the window its frame declares
  int status;                 ///< the exit status expanding must end with: 0 or 6
  uint64_t addressLimit;      ///< RLIMIT_AS to expand it under: its window and a fixed allowance
  std::vector<uint8_t> bytes; ///< the packed file: header, then one zstd frame
};

namespace hostile {

/// What a run may hold beyond its frame's window and its table blocks:
/// the program, its libraries, stack and the zstd context.
constexpr uint64_t allowance = uint64_t(64) << 20;

/// zstd's largest block.
constexpr uint32_t blockMax = 128 << 10;

inline void put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

/// The 4-byte size header, zstd's magic number and a frame header that
/// declares a window of 2^windowLog bytes, no content size, no checksum.
inline std::vector<uint8_t> start(uint32_t size, unsigned windowLog) {
  std::vector<uint8_t> out;
  put32(out, size);
  put32(out, 0xFD2FB528);
  out.push_back(0x00);                          // no content size, a window descriptor, no checksum
  out.push_back(uint8_t((windowLog - 10) << 3));  // exponent, mantissa 0
  return out;
}

/// A block header: last flag, type (0 raw, 1 RLE) and size.
inline void blockHeader(std::vector<uint8_t>& out, bool last, unsigned type, uint32_t size) {
  const uint32_t header = (size << 3) | (type << 1) | (last ? 1 : 0);
  for (int i = 0; i < 3; ++i) out.push_back(uint8_t(header >> (8 * i)));
}

/// count bytes of value as RLE blocks of at most blockSize: four bytes of
/// frame per block.
inline void rle(std::vector<uint8_t>& out, uint64_t count, uint8_t value, uint32_t blockSize, bool lastOfFrame) {
  while (count > 0) {
    const uint32_t n = uint32_t(count < blockSize ? count : blockSize);
    count -= n;
    blockHeader(out, lastOfFrame && count == 0, 1, n);
    out.push_back(value);
  }
}

/// bytes as one raw block.
inline void raw(std::vector<uint8_t>& out, const std::vector<uint8_t>& bytes, bool last) {
  blockHeader(out, last, 0, uint32_t(bytes.size()));
  out.insert(out.end(), bytes.begin(), bytes.end());
}

/// A table block without tables: length, the bytes, side-stream length 0.
inline std::vector<uint8_t> tableBlock(const std::vector<uint8_t>& bytes) {
  std::vector<uint8_t> out(bytes.size() + 8, 0);
  for (size_t i = 0; i < 4; ++i) out[i] = uint8_t(bytes.size() >> (8 * i));
  for (size_t i = 0; i < bytes.size(); ++i) out[4 + i] = bytes[i];
  return out;
}

}  // namespace hostile

/// Every hand-built file, each at most 64 KiB. The first six are the ones
/// the issue that brought them measured (their names and sizes as there); the
/// last two show a valid file that passes a gigabyte of empty blocks in a
/// small window, and a block that claims 2 GiB and delivers 64 MiB.
inline std::vector<HostileFrame> hostileFrames() {
  using namespace hostile;
  constexpr uint64_t MiB = uint64_t(1) << 20;
  std::vector<HostileFrame> frames;
  const auto add = [&](std::string name, std::string what, unsigned windowLog, int status, uint64_t delivered,
                       std::vector<uint8_t> bytes) {
    const uint64_t window = uint64_t(1) << windowLog;
    const uint64_t limit = window + delivered + allowance;
    frames.push_back({std::move(name), std::move(what), window, status, limit, std::move(bytes)});
  };
  {
    // 2^25 empty table blocks: 256 MiB of zeros, which is a valid stream of nothing.
    std::vector<uint8_t> f = start(0, 28);
    rle(f, uint64_t(8) << 25, 0, blockMax, true);
    add("empty-blocks-256m", "2^25 table blocks of 0 bytes, H = 0", 28, 0, 0, f);
  }
  {
    std::vector<uint8_t> f = start(0, 28);
    rle(f, uint64_t(8) << 25, 0, blockMax, false);
    rle(f, 3, 0, blockMax, true);
    add("empty-blocks-256m-stray", "the same + 3 stray bytes", 28, 6, 0, f);
  }
  {
    std::vector<uint8_t> f = start(0, 30);
    rle(f, uint64_t(1) << 30, 0, blockMax, false);
    rle(f, 1, 0, blockMax, true);
    add("empty-blocks-1g-stray", "1 GiB of empty blocks + 1 stray byte", 30, 6, 0, f);
  }
  {
    // Every length field reads 0x10101010: a block of 269 MB with as many
    // side-stream bytes, all in the frame, whose first table cannot fit.
    std::vector<uint8_t> f = start(0xFFFFFFFF, 31);
    rle(f, uint64_t(2) << 30, 0x10, blockMax, true);
    add("rle-2g", "H = 4 GiB - 1, RLE blocks of 2 GiB", 31, 6, 0, f);
  }
  {
    std::vector<uint8_t> f = start(0xFFFFFFFF, 20);
    rle(f, uint64_t(1) << 30, 0, blockMax, true);
    add("zeros-1g-window-1m", "H = 4 GiB - 1, 1 GiB of zeros", 20, 6, 0, f);
  }
  {
    // The zeros as 8-byte empty blocks after a first block of one byte.
    std::vector<uint8_t> f = start(0xFFFFFFFF, 20);
    raw(f, tableBlock({'a'}), false);
    rle(f, uint64_t(1) << 30, 0, blockMax, true);
    add("empty-blocks-1g-window-1m", "H = 4 GiB - 1, one block then 1 GiB of empty blocks", 20, 6, 0, f);
  }
  {
    // A valid file of 16 bytes: its second pass's stream is a gigabyte of
    // empty blocks, then the first pass's block cut as the encoder cuts it.
    const std::vector<uint8_t> original(16, 'a');  // no byte the x86 filter rewrites
    const std::vector<uint8_t> firstPass = tableBlock(original);
    std::vector<uint8_t> secondPass = tableBlock({firstPass.begin(), firstPass.begin() + 16});
    const std::vector<uint8_t> tail = tableBlock({firstPass.begin() + 16, firstPass.end()});
    secondPass.insert(secondPass.end(), tail.begin(), tail.end());
    std::vector<uint8_t> f = start(uint32_t(original.size()), 20);
    rle(f, uint64_t(1) << 30, 0, blockMax, false);
    raw(f, secondPass, true);
    add("valid-16-bytes-after-1g-of-empty-blocks", "16 bytes behind 1 GiB of empty blocks, valid", 20, 0, 0, f);
  }
  {
    // A block that claims 2 GiB - 1 bytes and delivers 64 MiB: held as it
    // arrives, never reserved at its claim.
    std::vector<uint8_t> f = start(0xFFFFFFFF, 20);
    std::vector<uint8_t> claim;
    put32(claim, 0x7FFFFFFF);
    raw(f, claim, false);
    rle(f, 64 * MiB, 0x55, blockMax, true);
    add("block-claims-2g-delivers-64m", "H = 4 GiB - 1, a block of 2 GiB - 1 claimed, 64 MiB delivered", 20, 6,
        3 * 64 * MiB, f);
  }
  return frames;
}
