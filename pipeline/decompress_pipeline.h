// The decompress chain: zstd, the two table passes undone last first, x86 filter.
#pragma once
#include "codec/codec.h"
#include "filters/table/table.h"
#include "filters/x86/x86.h"
#include "pipeline/pipe.h"

using TableDecoderPair = Pipe<TableDecoder, TableDecoder>;
using DecodeFilters = Pipe<TableDecoderPair, X86Decoder>;
using DecompressPipeline = Pipe<ZstdDecoder, DecodeFilters>;
