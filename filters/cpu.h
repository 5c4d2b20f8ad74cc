// The processor's features that the filters' vector paths need, probed once
// for the whole program. Both filters choose their paths from this and
// nothing else.
#pragma once

/// What the processor offers the filters' vector paths.
struct CpuFeatures {
  bool avx2;        ///< AVX2, with POPCNT and BMI1: the x86 filter's wide scan and the table's AVX2 scan
  bool avx512Scan;  ///< AVX-512 F, BW, VL, CD, VBMI, BITALG and GFNI beside AVX2: the table's AVX-512 scan
};

/// The features of this processor, probed on the first call; all false on
/// a build for another processor than x86-64.
inline const CpuFeatures& cpuFeatures() {
  static const CpuFeatures features = [] {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    __builtin_cpu_init();
    const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt") &&
                      __builtin_cpu_supports("bmi");
    return CpuFeatures{avx2, avx2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                                 __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512cd") &&
                                 __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512bitalg") &&
                                 __builtin_cpu_supports("gfni")};
#else
    return CpuFeatures{false, false};
#endif
  }();
  return features;
}
