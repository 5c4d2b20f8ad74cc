// packtool: packs one file, or with mode "d" expands one.
#include "driver/compress.h"

int main(int argc, char** argv) {
  const int status = runDriver(argc, argv, compressRun);
  if (status == StatusOk) endProcess(StatusOk);
  return status;
}
