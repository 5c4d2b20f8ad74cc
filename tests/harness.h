// Plays the parent of a stage in tests: feeds input in windows of chosen
// sizes, drains full output windows and gives the end signal.
#pragma once
#include <cstdint>
#include <functional>
#include <random>
#include <vector>

#include "pipeline/stage.h"
#include "tests/test_data.h"

/// How a stage ended and what it wrote.
struct StageRun {
  std::vector<uint8_t> output;  ///< every byte written, across all output windows
  StageStatus last;             ///< the first status other than NeedInput/OutputFull
};

/// Window sizes: a fixed size, or seeded random sizes in [1, size].
struct WindowPlan {
  uint32_t size;        ///< largest window
  bool random = false;  ///< draw each window's size at random
  uint32_t seed = 1;    ///< seed of the draws
};

/// Runs an initialised stage to the end over input, with windows as planned.
/// The stage must be fresh (initStage and its own set-up done).
template <class S>
StageRun runStage(S* stage, const std::vector<uint8_t>& input, WindowPlan in, WindowPlan out) {
  std::mt19937 inDraw(in.seed), outDraw(out.seed + 7777);
  auto next = [](WindowPlan& plan, std::mt19937& draw) {
    return plan.random ? uint32_t(draw() % plan.size) + 1 : plan.size;
  };
  StageRun run{{}, Done};
  std::vector<uint8_t> window;  // the current output window, reallocated for each new one
  std::vector<uint8_t> inCopy(input);
  size_t fed = 0;
  auto giveOutput = [&] {
    window.assign(next(out, outDraw), 0);
    setWindow(outputPort(stage), window.data(), uint32_t(window.size()));
  };
  auto takeOutput = [&] {
    Port& port = outputPort(stage);
    run.output.insert(run.output.end(), port.begin, port.cursor);
  };
  giveOutput();
  for (;;) {
    StageStatus s = resume(stage);
    if (s == NeedInput) {
      if (fed < inCopy.size()) {
        uint32_t n = uint32_t(std::min<size_t>(next(in, inDraw), inCopy.size() - fed));
        setWindow(inputPort(stage), inCopy.data() + fed, n);
        fed += n;
      } else {
        giveEndSignal(stage);
      }
    } else if (s == OutputFull) {
      takeOutput();
      giveOutput();
    } else {
      takeOutput();
      run.last = s;
      return run;
    }
  }
}

