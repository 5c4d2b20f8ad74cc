#!/usr/bin/env bash
# The CI fuzz leg: builds the libFuzzer targets with clang, AddressSanitizer
# and UndefinedBehaviorSanitizer, and runs every target for SECONDS (default
# 60), all at once, each on a fresh copy of its committed seeds so that the
# checkout stays clean. Exits non-zero when any target finds a crash, a
# leak, a timeout or an out-of-memory; the reproducer is left in the build
# dir (BUILD_DIR, default build-fuzz) under artifacts/<target>/.
set -euo pipefail
seconds=${1:-60}
cd "$(dirname "$0")/.."
build=${2:-build-fuzz}
jobs=$(nproc)
# Every tests/fuzz/fuzz_NAME.cpp is a target, as in tests/fuzz/CMakeLists.txt.
targets=()
for source in tests/fuzz/fuzz_*.cpp; do
  name=$(basename "$source" .cpp)
  targets+=("${name#fuzz_}")
done

# The libraries are instrumented for coverage too, not only the targets.
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPACKTOOL_SANITIZE=ON -DPACKTOOL_FUZZ=ON -DPACKTOOL_BENCH=OFF -DPACKTOOL_TESTS=ON \
  -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link >/dev/null
cmake --build "$build" -j"$jobs" --target "${targets[@]/#/fuzz_}"

work=$(mktemp -d /tmp/packtool-fuzz-XXXXXX)
trap 'rm -rf "$work"' EXIT
pids=()
for target in "${targets[@]}"; do
  mkdir -p "$work/$target" "$build/artifacts/$target"
  cp tests/fuzz/seeds/"$target"/* "$work/$target/" 2>/dev/null || true
  "$build/tests/fuzz/fuzz_$target" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 \
    -print_final_stats=1 -artifact_prefix="$build/artifacts/$target/" "$work/$target" \
    >"$work/$target.log" 2>&1 &
  pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
  if wait "${pids[$i]}"; then
    echo "fuzz_${targets[$i]}: $(grep -E '^stat::number_of_executed_units' "$work/${targets[$i]}.log" | awk '{print $2}') runs, no failure"
  else
    echo "fuzz_${targets[$i]} FAILED; its log ends:"
    tail -n 40 "$work/${targets[$i]}.log"
    failed=1
  fi
done
exit "$failed"
