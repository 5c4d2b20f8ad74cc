// The library's expanding half: the C functions over the run sequence the
// programs use, one call at a time, with nothing a process owns (signal
// handlers, exit) touched.
#include <mutex>

#include "driver/decompress.h"
#include "driver/library.h"

std::mutex& engineLock() {
  // The pipeline object is one per process: calls take turns.
  static std::mutex lock;
  return lock;
}

int runExclusively(int (*run)(const void* call), const void* call) {
  std::lock_guard<std::mutex> held(engineLock());
  if (!enoughStack()) return StatusNoMemory;
  return run(call);
}

extern "C" {

int packtool_expanded_size(const void* src, size_t srcSize, uint64_t* size) {
  uint32_t claimed = 0;
  const int status = expandedSize(static_cast<const uint8_t*>(src), srcSize, &claimed);
  *size = claimed;
  return status;
}

int packtool_expand(void* dst, size_t dstCapacity, const void* src, size_t srcSize, size_t* written) {
  struct Call {
    void* dst;
    size_t dstCapacity;
    const void* src;
    size_t srcSize;
    size_t* written;
  } const call{dst, dstCapacity, src, srcSize, written};
  *written = 0;
  return runExclusively(
      [](const void* p) {
        const Call& c = *static_cast<const Call*>(p);
        const uint8_t* packed = static_cast<const uint8_t*>(c.src);
        uint32_t size;
        if (const int status = expandedSize(packed, c.srcSize, &size); status != StatusOk) return status;
        if (size > c.dstCapacity) return int(PACKTOOL_DST_TOO_SMALL);  // before a byte is written
        OutputTarget target{static_cast<uint8_t*>(c.dst), size, nullptr, nullptr};
        uint64_t produced = 0;
        const int status = expandStream(packed, c.srcSize, target, &produced, nullptr);
        if (status == StatusOk) *c.written = size_t(produced);
        return status;
      },
      &call);
}

int packtool_expand_file(const char* input, const char* output) {
  const DriverArgs args{'d', input, output, 0};
  return runExclusively([](const void* p) { return runFiles(*static_cast<const DriverArgs*>(p), nullptr); }, &args);
}

const char* packtool_status_text(int status) {
  switch (status) {
    case PACKTOOL_OK: return "done";
    case PACKTOOL_NO_MEMORY: return "out of memory";
    case PACKTOOL_NO_INPUT: return "input cannot be opened";
    case PACKTOOL_NO_OUTPUT: return "output cannot be created";
    case PACKTOOL_MAPPING_FAILED: return "a file cannot be mapped or its storage reserved";
    case PACKTOOL_TOO_LARGE: return "too large for the format (4 GiB)";
    case PACKTOOL_DAMAGED: return "damaged or not packed data";
    case PACKTOOL_SAME_FILE: return "input and output are the same file";
    case PACKTOOL_INPUT_CHANGED: return "a mapped file became unreadable";
    case PACKTOOL_DST_TOO_SMALL: return "destination buffer too small";
  }
  return "unknown status";
}

}  // extern "C"
