// The decompress chain: zstd, the two table passes undone last first, the
// branch filter (x86, or ARM64 where the packed file says so); the only code
// that knows its shape is here and in decompress_pipeline.cpp.
#pragma once
#include <cstdint>

#include "codec/codec.h"
#include "filters/table/table_stage.h"
#include "pipeline/branch_stage.h"
#include "pipeline/pipe.h"

using TableDecoderPair = Pipe<TableDecoder, TableDecoder>;
using DecodeFilters = Pipe<TableDecoderPair, BranchDecoder>;
using DecompressPipeline = Pipe<ZstdDecoder, DecodeFilters>;

/// Sets up every stage of the chain for an original of size bytes, zstd
/// telling releaseRead (null: nothing) of the input it has read. False when
/// a table buffer or the zstd context could not be had; either way
/// releaseDecompressPipeline gives back what was taken. keptContext as for
/// initCompressPipeline.
bool initDecompressPipeline(DecompressPipeline* pipeline, uint32_t size, ReadRelease releaseRead,
                            bool keptContext = false);

/// After the set-up: the chain undoes the ARM64 filter over layout's code
/// ranges instead of the x86 filter.
void useArm64Filter(DecompressPipeline* pipeline, const Arm64Layout& layout);

/// After the set-up: the frame, where it fits, is decoded into room, which
/// lies ahead of where the chain's output goes in the same storage, so that
/// its bytes take no memory of their own and each stage after zstd restores
/// them where they lie (see ZstdDecoder::frameRoom).
void decodeFrameInto(DecompressPipeline* pipeline, uint8_t* room, uint32_t size);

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
