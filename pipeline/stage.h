// Stages and ports: the common head of every pipeline element, its windows,
// the statuses a body yields and the byte and bulk forms of the port protocol,
// and lending, by which a stage hands on bytes it already holds.
//
// ---- The port contract --------------------------------------------------
//
// Every stage, every parent that resumes one (a pipe, the driver, a test)
// and every chain keeps these rules; comments elsewhere cite them by number.
//
// Windows
//  1. Port 1 is a stage's input and port 2 its output; ports 3 and 4 are
//     kept for the record layout and no stage uses them. A window is
//     [begin, end) with a cursor in it, used up (input) or full (output)
//     once cursor >= end; its length is an address difference cut to 32
//     bits (windowLength).
//  2. A parent sets a window (setWindow: cursor at begin) before the first
//     resume, and after that only while the stage waits on it: the input
//     window after NeedInput, the output window after OutputFull. In
//     between, the cursors are the stage's to move.
//  3. A stage reads only [cursor, end) of its input and writes only
//     [cursor, end) of its output, moving each cursor past what it took or
//     wrote; nothing is written at or beyond end.
//  4. A reader takes any window its parent gives: of any length from one
//     byte, at any address, its stream cut anywhere.
//
// Statuses
//  5. A stage yields NeedInput only with its input used up (waitOn), and
//     OutputFull only with its output full: cursor at end. The parent then
//     takes [begin, cursor) of the output, which is where its bytes are
//     even where a lend moved begin or pulled end back (rules 11 and 12).
//  6. The end of the input is the end signal: inputEnded set and the empty
//     window, always together (giveEndSignal). A pipe resumed after
//     NeedInput with its input still used up takes that for the end, so a
//     caller that gave all the input in one window never refills it
//     (runPipeline). The input port's ended flag is read like inputEnded,
//     and nothing sets it.
//  7. Done ends the stream: its last output is [begin, cursor) of port 2,
//     and the input cursor marks what the stage read, the rest handed back
//     (a pipe hands back what its first child left). The next resume starts
//     the body again from its beginning, for a new stream.
//  8. Failed is an error the stage cannot handle: a failed stage is never
//     resumed again, and fails again if it is (failForever); a pipe with a
//     failed child fails.
//
// Bytes
//  9. Bytes handed on are the reader's: a stage does not touch output it
//     has yielded with OutputFull again, and keeps no pointer into an input
//     window once it asks for the next, as its parent may reuse the memory
//     (a pipe refills its transfer buffer).
// 10. A reader may rewrite its input window in place when that window is a
//     pipe's transfer buffer or bytes lent to it, and no other input: the
//     chain's own input may be a read-only mapping. A stage that rewrites
//     its input therefore sits behind a pipe, never at the chain's head.
//
// Lending
// 11. A stage whose output already lies in memory of its own may lend it
//     instead of copying it into the window its parent gave (lendOutput):
//     it points its output window at the bytes and yields OutputFull, and
//     the parent takes [begin, cursor) as after any full window. The lender
//     does not touch lent bytes again and frees them, if at all, only once
//     it is resumed, when the reader has asked for more input and so is
//     done with them.
// 12. A lend may pull end back to cursor: what was already written into the
//     given window goes first, as a window of its own that ends at the
//     cursor, so rule 5 holds for it too.
// 13. A pipe passes what its second child lends on as its own output, begin
//     and all, so lent bytes travel up until a reader takes them.
// 14. The top stage never lends: its caller takes the result where it put
//     the output window, so no stage whose output reaches the top lends.
//     resumeTop checks it at every resume of the top stage and stops the
//     program where it breaks.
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

/// Stops the program: the top stage of a chain lent (rule 14).
[[noreturn]] void trapLendingTop();

/// resume for the top stage of a chain, checking rule 14: the output it
/// yields must lie in the window its caller set, where a lend would have
/// moved it elsewhere. A new stream may start further on in the window.
template <class S>
inline StageStatus resumeTop(S* stage) {
  const Port& out = outputPort(stage);
  const uintptr_t given = reinterpret_cast<uintptr_t>(out.begin);
  const uintptr_t givenEnd = reinterpret_cast<uintptr_t>(out.end);
  const StageStatus status = resume(stage);
  if (reinterpret_cast<uintptr_t>(out.begin) < given || reinterpret_cast<uintptr_t>(out.cursor) > givenEnd)
    trapLendingTop();
  return status;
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

/// Lends the length bytes at data (length at least 1), after handing on, as
/// a window of its own, whatever was already written into the output window
/// (rules 11 and 12).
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
