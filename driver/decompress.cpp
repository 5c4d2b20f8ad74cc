// Expanding: the header gives the output's size, the pipeline fills it, and
// the stream must decode to exactly that many bytes.
#include "driver/decompress.h"

#include "filters/little_endian.h"

namespace {

constexpr uint32_t excessWindow = 4096;  ///< room to catch bytes decoded beyond the header's size

// Sets up the chain and expands the stream behind the header into an output
// of size bytes. Whatever it returns, the chain may hold contexts and buffers.
int expandBehindHeader(RunFiles& files, uint32_t size, DecompressPipeline* pipeline) {
  if (!initDecompressPipeline(pipeline, size)) return StatusNoMemory;

  // The output grows with what the stream gives, up to the header's size:
  // a header is only a claim until the bytes are there. An empty original
  // needs no mapping: the excess window alone shows whether the stream
  // really decodes to nothing.
  uint8_t excess[excessWindow];
  OutputFile& output = files.output;
  if (size > 0) {
    // Executables rarely expand to more than four times their packed size,
    // and a false claim then costs no more than that.
    const uint64_t likely = 4 * (files.inputSize - headerSize) + 4096;
    const int mapped = mapOutput(&output, likely < size ? likely : size);
    if (mapped != StatusOk) return mapped;
  }
  Port& in = inputPort(pipeline);
  Port& out = outputPort(pipeline);
  setWindow(in, files.inputView + headerSize, uint32_t(files.inputSize - headerSize));
  if (size > 0)
    setWindow(out, output.view, uint32_t(output.mapping.size));
  else
    setWindow(out, excess, excessWindow);

  StageStatus status;
  while ((status = runPipeline(pipeline)) == OutputFull && size > 0 && output.mapping.size < size) {
    if (const int grown = growOutput(&output, out, size); grown != StatusOk) return grown;
  }
  uint64_t produced = size > 0 ? uint64_t(out.cursor - output.view) : uint64_t(out.cursor - excess);
  bool exact = status == Done && produced == size;
  if (size > 0 && status == OutputFull && produced == size) {
    // The window is full; the rest of the chain must now finish without
    // producing anything more.
    setWindow(out, excess, excessWindow);
    exact = runPipeline(pipeline) == Done && out.cursor == excess;
  }
  if (!exact && decoderOutOfMemory(pipeline)) return StatusNoMemory;
  exact = exact && frameEnded(pipeline);
  if (size == 0) produced = 0;
  if (const int finished = finishOutput(&output, produced); finished != StatusOk) return finished;
  return exact ? StatusOk : StatusDamaged;
}

}  // namespace

int decompressRun(const DriverArgs&, RunFiles& files) {
  if (files.inputSize < headerSize || files.inputSize - headerSize > UINT32_MAX) return StatusDamaged;
  const uint32_t size = loadLittleEndian32(files.inputView);

  DecompressPipeline* pipeline = decompressPipeline();
  const int status = expandBehindHeader(files, size, pipeline);
  releaseDecompressPipeline(pipeline);
  return status;
}
