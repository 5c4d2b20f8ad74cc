// Packing a file or a buffer: packtool and the library only.
#pragma once
#include "driver/driver.h"
#include "pipeline/pipeline_object.h"

/// A packed stream, header included, is shorter than this: it must fit a
/// 32-bit window.
constexpr uint64_t maxPackedSize = uint64_t(1) << 32;

/// Packs size bytes of input at level into target: the header, then the
/// frame; *written is the packed length. StatusNoRoom when target is full
/// and cannot grow, StatusTooLarge for an input or a packed stream of 4 GiB
/// or more. The run uses engine's compress chain and memory.
int packStream(const uint8_t* input, uint64_t size, int32_t level, OutputTarget& target, uint64_t* written,
               Engine& engine);

/// Writes the header, runs the compress chain into the output, growing the
/// output whenever the packed stream fills it, and cuts it to the packed length.
int compressRun(const DriverArgs& args, RunFiles& files);
