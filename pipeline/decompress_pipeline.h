// The decompress chain: zstd, the two table passes undone last first, x86
// filter; the only code that knows its shape is here and in
// decompress_pipeline.cpp.
#pragma once
#include <cstdint>

#include "codec/codec.h"
#include "filters/table/table_stage.h"
#include "filters/x86/x86_stage.h"
#include "pipeline/pipe.h"

using TableDecoderPair = Pipe<TableDecoder, TableDecoder>;
using DecodeFilters = Pipe<TableDecoderPair, X86Decoder>;
using DecompressPipeline = Pipe<ZstdDecoder, DecodeFilters>;

/// Sets up every stage of the chain for an original of size bytes, zstd
/// telling releaseRead (null: nothing) of the input it has read. False when
/// a table buffer or the zstd context could not be had; either way
/// releaseDecompressPipeline gives back what was taken. keptContext as for
/// initCompressPipeline.
bool initDecompressPipeline(DecompressPipeline* pipeline, uint32_t size, ReadRelease releaseRead,
                            bool keptContext = false);

/// Gives back every buffer and context the set-up took, whichever way the
/// run ended; harmless after a failed set-up and when repeated. With
/// keepContext the zstd context stays for the next set-up.
void releaseDecompressPipeline(DecompressPipeline* pipeline, bool keepContext = false);

/// Whether zstd saw its frame end, checksum included, and no other frame,
/// and both table streams ended after a whole block: a frame cut inside its
/// last block may still have delivered every byte, and an empty or skippable
/// frame behind it or a partial length field delivers none, so only this
/// tells a whole stream from a cut or lengthened one once the chain is done.
bool frameEnded(const DecompressPipeline* pipeline);

/// Whether the chain failed for lack of memory rather than on damage.
bool decoderOutOfMemory(const DecompressPipeline* pipeline);
