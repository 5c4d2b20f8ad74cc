// The body every filter stage that writes one byte per byte read shares: it
// moves the windows, calls its direction's kernel, and at the end of the
// stream flushes what the filter still holds.
#pragma once
#include "pipeline/stage.h"

/// The body of such a stage over state: start(state) begins each stream,
/// kernel(state, &ip, iend, &op, oend) converts what both windows allow, and
/// flush(state, &op, oend) writes what is held, true once nothing is.
template <class State, auto start, auto kernel, auto flush>
inline void filterStageBody(Stage* stage, State* state) {
  Port& in = inputPort(stage);
  Port& out = outputPort(stage);
  for (;;) {
    start(state);
    for (;;) {
      const uint8_t* ip = in.cursor;
      kernel(state, &ip, in.end, &out.cursor, out.end);
      in.cursor = const_cast<uint8_t*>(ip);
      if (out.cursor >= out.end) {
        waitOn(out);  // output window full
        continue;
      }
      if (stage->context.inputEnded != 0 || in.ended != 0) break;
      waitOn(in);  // input window used up
    }
    for (;;) {
      const bool flushed = flush(state, &out.cursor, out.end);
      if (out.cursor >= out.end) waitOn(out);  // output window full
      if (flushed) break;
    }
    yield(stage, Done);  // everything is written and the state is at the start of a stream again
  }
}
