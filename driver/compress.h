// Packing a file: packtool only.
#pragma once
#include "driver/driver.h"
#include "pipeline/pipeline_object.h"

/// Writes the header, runs the compress chain into the output, growing the
/// output whenever the packed stream fills it, and cuts it to the packed length.
int compressRun(const DriverArgs& args, RunFiles& files);
