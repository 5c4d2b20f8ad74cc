// Stages and ports: the common head of every pipeline element, its windows,
// the statuses a body yields and the byte and bulk forms of the port protocol,
// and lending, by which a stage hands on bytes it already holds.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>  // std::memcpy

#include "coro/coro.h"

/// What a body yields and resume returns.
enum StageStatus : int32_t {
  Done = 0,        ///< finished; its final output is [begin, cursor) of port 2
  NeedInput = 1,   ///< port 1 is used up
  OutputFull = 2,  ///< port 2 is completely full
  Failed = coroFailedStatus,  ///< an error the stage cannot handle; it is not resumed again
};

/// One buffer window.
struct Port {
  uint8_t* cursor;       ///< next byte to read (input) or write (output)
  uint8_t* begin;        ///< start of the window as the parent set it, or of the bytes the stage lent (lendOutput)
  uint8_t* end;          ///< exclusive end; exhausted or full when cursor >= end
  int32_t ended;         ///< end-of-data flag of the window; byte readers treat it like inputEnded. Kept for the record layout: nothing here sets it
  uint16_t ownerOffset;  ///< distance from the owning Stage to this port
  uint16_t id;           ///< port number 1..4, also the status yielded while waiting on it
};
static_assert(sizeof(Port) == 32);

/// Common head of every stage object; the stage's own fields follow.
struct Stage {
  Port ports[4];             ///< 1 input, 2 output; 3 and 4 are kept for the record layout and no stage uses them
  CoroutineContext context;  ///< coroutine record, with the end-of-input flag
};

/// The address of the empty window given with the end signal; never read.
extern const uint8_t emptyWindow[1];

/// Clears all four ports, numbers them, and makes the stage fresh.
void initStage(Stage* stage);

inline Port& inputPort(Stage* stage) { return stage->ports[0]; }
inline Port& outputPort(Stage* stage) { return stage->ports[1]; }

/// Window length as the framework counts it: an address difference cut to 32 bits.
inline uint32_t windowLength(const uint8_t* from, const uint8_t* to) { return uint32_t(to - from); }

/// Points a port at [start, start + length) with the cursor at the start.
inline void setWindow(Port& port, uint8_t* start, uint32_t length) {
  port.cursor = port.begin = start;
  port.end = start + length;
}

/// Gives a child the end signal: the flag and the empty window, always together.
inline void giveEndSignal(Stage* child) {
  child->context.inputEnded = 1;
  uint8_t* empty = const_cast<uint8_t*>(emptyWindow);
  inputPort(child).cursor = inputPort(child).begin = inputPort(child).end = empty;
}

/// The stage that owns a port, found from the port alone.
inline Stage* owner(Port& port) {
  return reinterpret_cast<Stage*>(reinterpret_cast<uint8_t*>(&port) - port.ownerOffset);
}

/// Suspends the port's owner with the port's id (NeedInput or OutputFull).
inline void waitOn(Port& port) { yield(&owner(port)->context, port.id); }

inline void yield(Stage* stage, StageStatus status) { yield(&stage->context, status); }
inline void fail(Stage* stage) { fail(&stage->context); }
[[noreturn]] inline void failForever(Stage* stage) { failForever(&stage->context); }

/// Resumes a stage's body `body` (a member function named body of S).
template <class S>
inline StageStatus resume(S* stage) {
  return StageStatus(resume(stage, &stage->context, static_cast<Body>(&S::body)));
}

// ---- Byte form -------------------------------------------------------------

/// Reads one byte; returns false when the input has ended (inputEnded or ended set).
inline bool readByteForm(Stage* stage, uint8_t* byte) {
  Port& in = inputPort(stage);
  while (in.cursor >= in.end) {
    if (stage->context.inputEnded != 0 || in.ended != 0) return false;
    waitOn(in);  // input window used up
  }
  *byte = *in.cursor++;
  return true;
}

/// Writes one byte and yields OutputFull at once if that filled the window.
inline void writeByteForm(Stage* stage, uint8_t byte) {
  Port& out = outputPort(stage);
  *out.cursor++ = byte;
  if (out.cursor >= out.end) waitOn(out);  // output window full
}

// ---- Bulk form -------------------------------------------------------------

/// Waits for input if the window is used up; returns the bytes available,
/// 0 meaning the input has ended.
inline uint32_t waitForInput(Stage* stage) {
  Port& in = inputPort(stage);
  if (in.cursor >= in.end) waitOn(in);  // input window used up
  return windowLength(in.cursor, in.end);
}

/// Waits for room if the window is full; returns the room available (never 0).
inline uint32_t waitForRoom(Stage* stage) {
  Port& out = outputPort(stage);
  if (out.cursor >= out.end) waitOn(out);  // output window full
  return windowLength(out.cursor, out.end);
}

/// Writes length bytes from data, waiting for room whenever the window is full.
inline void writeBulkForm(Stage* stage, const uint8_t* data, uint32_t length) {
  Port& out = outputPort(stage);
  while (length > 0) {
    const uint32_t room = waitForRoom(stage);
    const uint32_t chunk = length < room ? length : room;
    std::memcpy(out.cursor, data, chunk);
    out.cursor += chunk;
    data += chunk;
    length -= chunk;
  }
}

// ---- Lending ---------------------------------------------------------------
//
// A stage whose output already lies in memory of its own may hand it on where
// it lies instead of copying it into the window its parent gave: it points
// its output window at the bytes and yields OutputFull, and the parent takes
// [begin, cursor) as after any full window. Lent bytes are the reader's from
// then on, to read and to rewrite in place: the stage that lent them does not
// touch them again, and frees them, if at all, only once it is resumed, when
// the reader has asked for more input and so is done with them.

/// Lends the length bytes at data (length at least 1), after handing on, as
/// a window of its own, whatever was already written into the output window.
inline void lendOutput(Stage* stage, uint8_t* data, uint32_t length) {
  Port& out = outputPort(stage);
  if (out.cursor > out.begin) {
    out.end = out.cursor;
    waitOn(out);  // the bytes written so far go first
  }
  out.begin = data;
  out.cursor = out.end = data + length;
  waitOn(out);  // the parent takes the lent bytes and gives a fresh window
}
