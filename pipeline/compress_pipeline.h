// The compress chain: x86 filter, two table passes, zstd.
#pragma once
#include "codec/codec.h"
#include "filters/table/table.h"
#include "filters/x86/x86.h"
#include "pipeline/pipe.h"

using TableEncoderPair = Pipe<TableEncoder, TableEncoder>;
using EncodeFilters = Pipe<X86Encoder, TableEncoderPair>;
using CompressPipeline = Pipe<EncodeFilters, ZstdEncoder>;
