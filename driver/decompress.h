// Expanding a packed file: shared by both programs.
#pragma once
#include "driver/driver.h"
#include "pipeline/pipeline_object.h"

/// Reads the header, runs the decompress chain into an output of the
/// header's size and checks that the stream decodes to exactly that.
int decompressRun(const DriverArgs& args, RunFiles& files);
