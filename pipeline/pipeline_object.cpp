// The storage of the program's one pipeline object.
#include "pipeline/pipeline_object.h"

PipelineObject pipelineObject;
