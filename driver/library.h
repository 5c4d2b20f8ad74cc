// What the library's two halves share: one engine, taken in turns.
#pragma once
#include "driver/driver.h"
#include "packtool.h"

static_assert(int(PACKTOOL_DST_TOO_SMALL) == int(StatusNoRoom) && int(PACKTOOL_DAMAGED) == int(StatusDamaged) &&
                  int(PACKTOOL_NO_MEMORY) == int(StatusNoMemory) &&
                  int(PACKTOOL_INPUT_CHANGED) == int(StatusInputChanged),
              "the library's statuses are the programs'");

/// Runs run(call) holding the engine, on a thread with the stack it needs;
/// PACKTOOL_NO_MEMORY when the thread has too little.
int runExclusively(int (*run)(const void* call), const void* call);
