// Inputs for the table detector: generated tables and crafted blocks that
// make a plain detector re-walk the same records from every window.
#pragma once
#include <cstdint>
#include <random>
#include <vector>

namespace tableInputs {

using Bytes = std::vector<uint8_t>;

/// Records of stride k whose 16-bit field climbs in small steps and turns
/// now and then, separated by stretches of noise: what real tables look like.
inline Bytes tables(size_t length, uint32_t k, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out;
  out.reserve(length + 4096);
  while (out.size() < length) {
    for (int i = 0; i < 200; ++i) out.push_back(uint8_t(rng()));
    int32_t field = 2000 + int32_t(rng() % 2000);
    const int records = 100 + int(rng() % 2000);
    for (int r = 0; r < records; ++r) {
      field += r % 97 < 90 ? 1 + int32_t(rng() % 7) : -30;
      for (uint32_t c = 0; c < k; ++c)
        out.push_back(c == 0 ? uint8_t(field) : c == 1 ? uint8_t(field >> 8) : c % 2 ? uint8_t(r >> 4) : 0x42);
    }
  }
  out.resize(length);
  return out;
}

/// Falling sawtooth of stride 4 whose steps are small seen from the lower
/// address and big seen from the higher one: every backward walk accepts
/// every tooth down to the block start, every forward walk fails at once.
/// The random third column keeps the other alignments from forming tables.
inline Bytes sawtooth(size_t length) {
  std::mt19937 rng(1);
  Bytes out;
  out.reserve(length + 64);
  while (out.size() < length) {
    int32_t value = 4000;
    for (int step = 0; step < 14; ++step) {
      out.insert(out.end(), {uint8_t(value), uint8_t(value >> 8), uint8_t(rng()), 0xA5});
      value = value * 7 / 10;
    }
  }
  out.resize(length);
  return out;
}

/// A 16-bit field of stride 4 that climbs in single steps across the whole
/// range over the whole block and never turns, so every forward walk runs to
/// the block end; random third and fourth columns keep the other alignments
/// from forming tables.
inline Bytes climb(size_t length) {
  std::mt19937 rng(2);
  Bytes out;
  out.reserve(length + 64);
  const size_t records = length / 4 + 1;
  const size_t perStep = records / 60000 + 1;
  for (size_t r = 0; out.size() < length; ++r) {
    const uint16_t field = uint16_t(-30000 + int32_t(r / perStep));
    out.insert(out.end(), {uint8_t(field), uint8_t(field >> 8), uint8_t(rng()), uint8_t(rng())});
  }
  out.resize(length);
  return out;
}

/// Appends one record of stride 4 with the field value and two filler bytes.
inline void putRecord(Bytes& out, int32_t value, uint8_t c2, uint8_t c3) {
  out.insert(out.end(), {uint8_t(value), uint8_t(value >> 8), c2, c3});
}

/// Units of stride-4 records that the window histograms never notice (the
/// filler bytes share the field's high nibble and break its distances), each
/// two sawtooth teeth and a climb, and at the block end a trigger that does
/// draw the search. The trigger's backward walk reaches base through every
/// unit, and the forward walk from there accepts just one unit, so the scan
/// restarts at its end and walks the whole block again, unit after unit.
inline Bytes restarts(size_t length) {
  Bytes out;
  out.reserve(length + 64);
  const size_t triggerLength = 80 * 4;
  while (out.size() + triggerLength < length) {
    for (int tooth = 0; tooth < 2; ++tooth) {
      for (int32_t value = 4000; value > 30; value = value * 7 / 10) putRecord(out, value, 0x01, 0x02);
    }
    for (int step = 0; step < 40; ++step) putRecord(out, 3000 + 10 * step, 0x01, 0x02);
  }
  for (int step = 0; out.size() < length; ++step) putRecord(out, 3000 + 10 * step, 0xA5, 0x5A);
  out.resize(length);
  return out;
}

/// Appends one record of stride 2: the field alone.
inline void putField(Bytes& out, int32_t value) { out.insert(out.end(), {uint8_t(value), uint8_t(value >> 8)}); }

/// The first half: 92-byte units of a stride-2 field, each two teeth that a
/// backward walk accepts and a forward walk does not and a climb that both
/// accept, with the low bytes kept below 16 wherever they can be so that
/// the window histograms never try stride 2 there. The second half: a
/// trigger, a stride-2 sawtooth whose every window is tried. Each trigger
/// window's backward walk goes back over all remaining units to base and
/// its forward walk accepts the lowest unit alone, so every trigger window
/// moves base by one unit, from far below the window.
inline Bytes unitsBelowTrigger(size_t length) {
  Bytes out;
  out.reserve(length + 64);
  const int32_t tooth[] = {3840, 2561, 1792, 1280, 900};
  while (out.size() < length / 2) {
    for (int t = 0; t < 2; ++t)
      for (const int32_t value : tooth) putField(out, value);
    for (int step = 0; step < 36; ++step) putField(out, 0x0400 + step / 16 * 256 + step % 16);
  }
  while (out.size() < length)
    for (int32_t value = 4000; value > 30; value = value * 7 / 10) putField(out, value);
  out.resize(length);
  return out;
}

/// The units of restarts (stride 4) in the first half, the sawtooth in the
/// second: the same kind of block as unitsBelowTrigger with another stride.
inline Bytes restartsBelowSawtooth(size_t length) {
  Bytes out = restarts(length / 2);
  const Bytes trigger = sawtooth(length - out.size());
  out.insert(out.end(), trigger.begin(), trigger.end());
  return out;
}

/// Noise, one tooth that a backward walk accepts and a forward walk does
/// not, a constant field to the middle of the block and a stride-2
/// sawtooth above it: every window of the sawtooth walks back to that
/// tooth, and the forward walk from there crosses the whole constant field
/// before it stops.
inline Bytes flatBelowSawtooth(size_t length) {
  std::mt19937 rng(5);
  Bytes out;
  out.reserve(length + 64);
  for (int i = 0; i < 64; ++i) out.push_back(uint8_t(rng()));
  for (const int32_t value : {30000, -30000, 30000, -30000, 3840, 2561, 1792, 1280, 900}) putField(out, value);
  while (out.size() < length / 2) putField(out, 900);
  while (out.size() < length)
    for (int32_t value = 4000; value > 30; value = value * 7 / 10) putField(out, value);
  out.resize(length);
  return out;
}

/// The sawtooth of stride k with every value repeated r times: teeth long
/// enough that the runs a walk passes before it consults what it remembers
/// are long too.
inline Bytes paddedSawtooth(size_t length, uint32_t k, uint32_t r) {
  std::mt19937 rng(k * 100 + r);
  Bytes out;
  out.reserve(length + 64 * k * r);
  while (out.size() < length) {
    for (int32_t value = 4000; value > 30; value = value * 7 / 10)
      for (uint32_t i = 0; i < r; ++i)
        for (uint32_t c = 0; c < k; ++c)
          out.push_back(c == 0 ? uint8_t(value) : c == 1 ? uint8_t(value >> 8) : c == 2 ? uint8_t(rng()) : 0xA5);
  }
  out.resize(length);
  return out;
}

}  // namespace tableInputs
