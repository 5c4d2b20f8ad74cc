// unpacktool: expands packed files; it carries no compression code at all.
#include "driver/entry.h"

PROGRAM_ENTRY(nullptr)
