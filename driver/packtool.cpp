// packtool: packs one file, or with mode "d" expands one.
#include "driver/compress.h"
#include "driver/entry.h"

PROGRAM_ENTRY(compressRun)
