// unpacktool: expands packed files; it carries no compression code at all.
#include "driver/decompress.h"

namespace {
DecompressPipeline pipelineObject;  ///< zero-initialised static storage, never destroyed
}

DecompressPipeline* decompressPipeline() { return &pipelineObject; }

int main(int argc, char** argv) {
  const int status = runDriver(argc, argv, nullptr);
  if (status == StatusOk) endProcess(StatusOk);
  return status;
}
