// Plays the parent of a stage in tests, benchmarks and fuzz targets: feeds
// input in windows of chosen sizes, each its own buffer so that a read past
// one is caught, drains full output windows, gives the end signal, and
// records what the stage yielded and whether it kept the port protocol.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "pipeline/stage.h"
#include "tests/test_data.h"

/// Window lengths a parent hands out, one call per window.
using WindowSizes = std::function<uint32_t()>;

/// Every window n bytes long.
inline WindowSizes fixedWindows(uint32_t n) {
  return [n] { return n; };
}

/// Windows of seeded random lengths in [1, largest].
inline WindowSizes seededWindows(uint32_t seed, uint32_t largest) {
  auto draw = std::make_shared<std::mt19937>(seed);
  return [draw, largest] { return 1 + uint32_t((*draw)() % largest); };
}

/// Window sizes as a fuzz input or a table of cases states them.
struct WindowPlan {
  uint32_t size;        ///< largest window
  bool random = false;  ///< draw each window's size at random
  uint32_t seed = 1;    ///< seed of the draws
};

inline WindowSizes windowsOf(const WindowPlan& plan) {
  return plan.random ? seededWindows(plan.seed, plan.size) : fixedWindows(plan.size);
}

/// An input cut into the windows a parent hands out, in order.
using Windows = std::vector<std::vector<uint8_t>>;

/// Cuts input into windows of the given lengths (the last may be shorter).
inline Windows cutWindows(const std::vector<uint8_t>& input, const WindowSizes& sizes) {
  Windows windows;
  for (size_t at = 0; at < input.size();) {
    const size_t length = std::min<size_t>(sizes(), input.size() - at);
    windows.emplace_back(input.begin() + long(at), input.begin() + long(at + length));
    at += length;
  }
  return windows;
}

/// Resumes after which a run gives up; far above what any run here needs,
/// so reaching it means the stage stopped making progress.
constexpr long resumeLimit = 50'000'000;

/// How a stage ended and what it wrote.
struct StageRun {
  std::vector<uint8_t> output;       ///< every byte written, across all output windows
  StageStatus last = NeedInput;      ///< Done or Failed; anything else means the resume limit was reached
  std::vector<StageStatus> yielded;  ///< every status the stage returned, in order
  int needInputs = 0;                ///< how often it asked for input
  size_t unread = 0;                 ///< input bytes it left unconsumed, given or not
  int breaches = 0;                  ///< NeedInput with input left, or OutputFull with room left
};

/// Runs an initialised stage to its end over the windows, with output
/// windows of the given lengths. The stage must be fresh (initStage and its
/// own set-up done), or have ended with Done and had its end signal taken back.
template <class S>
StageRun runStage(S* stage, const Windows& input, const WindowSizes& outputSizes) {
  StageRun run;
  Port& in = inputPort(stage);
  Port& out = outputPort(stage);
  std::vector<uint8_t> window;  // the current output window, a new buffer each time
  auto giveOutput = [&] {
    window.assign(outputSizes(), 0);
    setWindow(out, window.data(), uint32_t(window.size()));
  };
  auto takeOutput = [&] { run.output.insert(run.output.end(), out.begin, out.cursor); };
  giveOutput();
  size_t next = 0;
  for (long resumes = 0; resumes < resumeLimit; ++resumes) {
    const StageStatus status = resume(stage);
    run.yielded.push_back(status);
    if (status == NeedInput) {
      ++run.needInputs;
      if (in.cursor < in.end) ++run.breaches;
      if (next < input.size()) {
        const std::vector<uint8_t>& given = input[next++];
        setWindow(in, const_cast<uint8_t*>(given.data()), uint32_t(given.size()));
      } else {
        giveEndSignal(stage);
      }
    } else if (status == OutputFull) {
      if (out.cursor < out.end) ++run.breaches;
      takeOutput();
      giveOutput();
    } else {
      takeOutput();
      run.last = status;
      break;
    }
  }
  run.unread = windowLength(in.cursor, in.end);
  for (; next < input.size(); ++next) run.unread += input[next].size();
  return run;
}

/// runStage over input cut by the input window lengths.
template <class S>
StageRun runStage(S* stage, const std::vector<uint8_t>& input, const WindowSizes& inputSizes,
                  const WindowSizes& outputSizes) {
  return runStage(stage, cutWindows(input, inputSizes), outputSizes);
}

/// runStage with windows as planned.
template <class S>
StageRun runStage(S* stage, const std::vector<uint8_t>& input, WindowPlan in, WindowPlan out) {
  return runStage(stage, input, windowsOf(in), windowsOf(out));
}
