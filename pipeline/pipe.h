// The pipe combinator: two stages in series through a 64 KiB transfer buffer.
// A pipe is itself a stage, so pipes nest; the whole subtree is embedded by value.
//
// What the pipe does with each status its children yield:
//
//   child   status      the pipe
//   ------  ----------  -----------------------------------------------------
//   first   NeedInput   gives it the rest of its own input window, waiting for
//                       more when that is used up; the end signal once its own
//                       input has ended
//   first   OutputFull  hands the transfer buffer, or the bytes first lent, to second
//   first   Done        hands back the input first left unread, then the
//                       transfer buffer to second (the end signal if empty)
//   first   Failed      fails, and stays failed
//   second  NeedInput   resumes first for more, or, once first is Done, gives
//                       second the end signal
//   second  OutputFull  passes second's output on as its own, lent bytes too,
//                       and waits for room
//   second  Done        yields Done, its output second's
//   second  Failed      fails, and stays failed
#pragma once
#include "pipeline/stage.h"

/// Capacity of a pipe's transfer buffer.
constexpr uint32_t transferSize = 65536;

template <class First, class Second>
struct Pipe : Stage {
  First first;                     ///< upstream child; writes into transfer
  Second second;                   ///< downstream child; reads transfer, writes the pipe's output
  uint8_t transfer[transferSize];  ///< first's output window and the source of second's input

  void body();
};

/// initStage on the pipe and on both children.
template <class First, class Second>
void initPipe(Pipe<First, Second>* pipe) {
  initStage(pipe);
  initStage(&pipe->first);
  initStage(&pipe->second);
}

template <class First, class Second>
void Pipe<First, Second>::body() {
  for (;;) {
    Port& in = inputPort(this);
    Port& out = outputPort(this);
    Port& firstOut = outputPort(&first);
    Port& secondOut = outputPort(&second);

    initStage(&first);
    initStage(&second);
    setWindow(firstOut, transfer, transferSize);
    setWindow(secondOut, out.cursor, windowLength(out.cursor, out.end));
    // Let second (and its whole subtree) start up and stop at its first
    // request for input, or finish if it needs none.
    resume(&second);

    StageStatus s1;
    StageStatus s2 = NeedInput;
    for (;;) {
      s1 = resume(&first);
      if (s1 == NeedInput) {
        if (in.cursor >= in.end) waitOn(in);  // our own input window used up; still so on return: the end (rule 6)
        const uint32_t n = windowLength(in.cursor, in.end);
        if (n > 0)
          setWindow(inputPort(&first), in.cursor, n);
        else
          giveEndSignal(&first);
        in.cursor += n;
        continue;
      }
      if (s1 == Failed) break;
      if (s1 == Done) in.cursor = inputPort(&first).cursor;  // hand back what first left unread

      const uint32_t k = windowLength(firstOut.begin, firstOut.cursor);
      if (k > 0)
        setWindow(inputPort(&second), firstOut.begin, k);
      else
        giveEndSignal(&second);
      for (;;) {
        s2 = resume(&second);
        if (s2 == OutputFull) {
          out.begin = secondOut.begin;  // second may have lent bytes of its own (stage.h, rule 13)
          out.cursor = out.end = secondOut.cursor;
          waitOn(out);  // our own output window full
          setWindow(secondOut, out.cursor, windowLength(out.cursor, out.end));
        } else if (s2 == NeedInput && s1 == Done) {
          giveEndSignal(&second);
        } else {
          break;
        }
      }
      if (s2 != NeedInput) break;  // Done or Failed
      setWindow(firstOut, transfer, transferSize);
    }

    out.begin = secondOut.begin;
    out.cursor = out.end = secondOut.cursor;
    if (s1 == Failed || s2 == Failed) {
      failForever(this);  // a failed child is never resumed again
    }
    yield(this, Done);  // second has finished
  }
}
