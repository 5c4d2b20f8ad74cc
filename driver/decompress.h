// Expanding a packed file or buffer: shared by both programs and the library.
#pragma once
#include "driver/driver.h"
#include "pipeline/pipeline_object.h"

/// The original's size from the header of packed (packedSize bytes);
/// StatusDamaged when there is no header or the stream is beyond 4 GiB.
int expandedSize(const uint8_t* packed, uint64_t packedSize, uint32_t* size);

/// Expands packed into target, which must grow to the header's size or
/// already hold it; *produced is the count written. A status: StatusOk only
/// for a stream that decodes to exactly the header's size, StatusNoRoom when
/// target cannot grow to it. releaseRead, where not null, is told of the
/// packed bytes read for the last time (releaseReadPages for a file's view;
/// a caller's buffer is not ours to give back). The run uses engine's
/// decompress chain and memory.
int expandStream(const uint8_t* packed, uint64_t packedSize, OutputTarget& target, uint64_t* produced,
                 ReadRelease releaseRead, Engine& engine);

/// Reads the header, runs the decompress chain into an output that grows
/// with the stream up to the header's size, and checks that the stream
/// decodes to exactly that.
int decompressRun(const DriverArgs& args, RunFiles& files);
