#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite: a release build with
# warnings as errors, then the same suite under AddressSanitizer and
# UndefinedBehaviorSanitizer. With PACKTOOL_WINDOWS=1, and in CI unless
# PACKTOOL_WINDOWS=0, also the Windows build under Wine.
set -euo pipefail
cd "$(dirname "$0")"
scripts/setup.sh
jobs=$(nproc)

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DPACKTOOL_WERROR=ON >/dev/null
cmake --build build -j"$jobs"
ctest --test-dir build -j"$jobs" --output-on-failure

# The same sources cross-built for Windows, their tests run under Wine, and
# the programs checked byte for byte against the Linux build above.
if [ "${PACKTOOL_WINDOWS:-$([ "${CI:-}" = true ] && echo 1 || echo 0)}" = 1 ]; then
  scripts/build-windows.sh build-windows
  WINEDEBUG=-all WINEPREFIX="$PWD/build-windows/wineprefix" \
    ctest --test-dir build-windows -j"$jobs" --output-on-failure
  tests/windows-cross-check.sh build-windows build
fi

CC=clang CXX=clang++ cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Debug \
  -DPACKTOOL_SANITIZE=ON -DPACKTOOL_WERROR=ON -DPACKTOOL_BENCH=OFF >/dev/null
cmake --build build-sanitize -j"$jobs"
ctest --test-dir build-sanitize -j"$jobs" --output-on-failure
