#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite: a release build with
# warnings as errors and its Debian package, the coroutine tests at several
# optimisation levels, the same suite under AddressSanitizer and
# UndefinedBehaviorSanitizer, and a minute of each fuzz target. With
# PACKTOOL_WINDOWS=1, and in CI unless PACKTOOL_WINDOWS=0, also the Windows
# build under Wine. With PACKTOOL_INSTALL=1, and in CI unless
# PACKTOOL_INSTALL=0, the Debian package is installed into the system and
# the installed programs are tried. The corpus (every file that corpus/*.tsv
# lists, checked by its SHA-256) is taken from the folders below; where it
# is missing or incomplete it is fetched into build-corpus/ with
# PACKTOOL_FETCH_CORPUS=1, and in CI unless PACKTOOL_FETCH_CORPUS=0, and in
# CI a corpus that cannot be had fails the run. The last line says which legs ran, how many tests ran and which
# groups of tests skipped.
set -euo pipefail
cd "$(dirname "$0")"
jobs=$(nproc)
in_ci() { [ "${CI:-}" = true ] && echo 1 || echo 0; }

passed=()
skipped=()
current=setup
trap 'echo "test.sh: leg \"$current\" FAILED; passed before it: ${passed[*]:-none}" >&2' ERR
leg() { current=$1; }
done_leg() { passed+=("$current"); }

# ctest, its output kept, so that the last line can count the tests that
# ran and name the groups that skipped: run_ctest LEG CTEST-ARGUMENTS...
mkdir -p build-logs
ran=()
skipped_groups=()
run_ctest() {
  local name=$1 log=build-logs/ctest-$1.log total skips
  shift
  ctest "$@" 2>&1 | tee "$log"
  total=$(sed -n 's/.* tests failed out of \([0-9]*\)$/\1/p' "$log" | tail -1)
  skips=$(grep -c '^[[:space:]]*[0-9]* - .* (Skipped)$' "$log" || true)
  ran+=("$name $((total - skips))")
  # A group is a test's suite and name, its instances and parameters dropped.
  while read -r count group; do
    skipped_groups+=("$group ($name, $count)")
  done < <(sed -n 's/^[[:space:]]*[0-9]* - \([^ ]*\).* (Skipped)$/\1/p' "$log" |
           sed 's#^[^/.]*/##; s#/.*##' | sort | uniq -c)
}

leg setup
scripts/setup.sh
done_leg

# The corpus, file by file against every manifest: corpus/x64.tsv in
# PACKTOOL_CORPUS_DIR (by default ../shared/corpus), corpus/arm64.tsv in
# PACKTOOL_ARM64_CORPUS_DIR (by default ../corpus-arm64), any other in
# build-corpus/NAME. One that is missing or incomplete is fetched into
# build-corpus/NAME where fetching is asked for (always in CI).
leg corpus
declare -A corpus_dirs=([x64]=${PACKTOOL_CORPUS_DIR:-$(cd .. && pwd)/shared/corpus}
                        [arm64]=${PACKTOOL_ARM64_CORPUS_DIR:-$(cd .. && pwd)/corpus-arm64})
corpus_missing=()
for manifest in corpus/*.tsv; do
  name=$(basename "$manifest" .tsv)
  dir=${corpus_dirs[$name]:-$PWD/build-corpus/$name}
  if ! corpus/fetch.sh --check "$manifest" "$dir" >/dev/null 2>&1 &&
     [ "${PACKTOOL_FETCH_CORPUS:-$(in_ci)}" = 1 ]; then
    echo "test.sh: the corpus of $manifest at $dir is missing or incomplete; fetching it" >&2
    dir=$PWD/build-corpus/$name
    if ! corpus/fetch.sh "$manifest" "$dir"; then
      # Debian's packages may be missing from lists older than the manifest.
      sudo=""
      [ "$(id -u)" = 0 ] || sudo=sudo
      $sudo apt-get update -qq || true
      corpus/fetch.sh "$manifest" "$dir" || true
    fi
  fi
  corpus/fetch.sh --check "$manifest" "$dir" >/dev/null 2>&1 || corpus_missing+=("$manifest at $dir")
  corpus_dirs[$name]=$dir
done
corpus_ok=1
if ((${#corpus_missing[@]} == 0)); then
  done_leg
elif [ "$(in_ci)" = 1 ]; then
  echo "test.sh: no complete corpus for ${corpus_missing[*]}, and it could not be fetched" >&2
  false
else
  corpus_ok=0
  skipped+=("corpus (incomplete: ${corpus_missing[*]}; PACKTOOL_FETCH_CORPUS=1 fetches it)")
fi
# The ARM64 images' test reads its folder only where one is given.
arm64_dir=""
corpus/fetch.sh --check corpus/arm64.tsv "${corpus_dirs[arm64]}" >/dev/null 2>&1 && arm64_dir=${corpus_dirs[arm64]}
corpus_flags=(-DPACKTOOL_CORPUS_DIR="${corpus_dirs[x64]}" -DPACKTOOL_ARM64_CORPUS_DIR="$arm64_dir")

leg release
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DPACKTOOL_WERROR=ON "${corpus_flags[@]}" >/dev/null
cmake --build build -j"$jobs"
# With the corpus checked, a corpus test that finds no corpus fails.
PACKTOOL_REQUIRE_CORPUS=$corpus_ok run_ctest release --test-dir build -j"$jobs" --output-on-failure
# The Debian package of both programs.
(cd build && cpack -G DEB >/dev/null 2>&1)
done_leg

# Format version 2 against the last decoder without it: built from that
# commit, it must refuse every version-2 file with status 6.
leg previous-decoder
scripts/check-previous-decoder.sh build
done_leg

# Installed only where asked, since it changes the system.
leg install
if [ "${PACKTOOL_INSTALL:-$(in_ci)}" = 1 ]; then
  sudo=""
  [ "$(id -u)" = 0 ] || sudo=sudo
  $sudo dpkg -i build/packtool_*.deb build/libpacktool*.deb >/dev/null
  work=$(mktemp -d)
  /usr/bin/packtool c tests/files/good-zlib1-win64.dll "$work/packed" 19
  /usr/bin/unpacktool d "$work/packed" "$work/expanded"
  cmp tests/files/good-zlib1-win64.dll "$work/expanded"
  man -w packtool >/dev/null && man -w unpacktool >/dev/null && man -w 3 packtool >/dev/null
  # The libraries in Debian's multiarch directory, with the symbols file
  # that gives packages built against them their dependency.
  multiarch=$(cc -print-multiarch)
  for library in libpacktool.so.0 libpacktool-decode.so.0 libpacktool.so libpacktool.a pkgconfig/packtool.pc; do
    [ -e "/usr/lib/$multiarch/$library" ]
  done
  [ -s /var/lib/dpkg/info/libpacktool0.symbols ]
  [ -s /var/lib/dpkg/info/libpacktool0.shlibs ]
  # The installed library from C and C++ programs, found by pkg-config and
  # by CMake, linked dynamically and statically: ldd shows libpacktool in
  # the first and not in the second.
  $sudo ldconfig
  needs() { ldd "$1" | grep -q "libpacktool$2\.so" || { echo "test.sh: $1 does not load libpacktool$2" >&2; return 1; }; }
  lacks() { if ldd "$1" | grep -q "libpacktool$2\.so"; then echo "test.sh: $1 loads libpacktool$2" >&2; return 1; fi; }
  cc -o "$work/example" tests/library_example.c $(pkg-config --cflags --libs packtool)
  c++ -std=c++17 -o "$work/example_cpp" tests/library_example.cpp $(pkg-config --cflags --libs packtool)
  cc -o "$work/example_static" tests/library_example.c $(pkg-config --cflags --libs packtool-static)
  c++ -std=c++17 -o "$work/example_cpp_static" tests/library_example.cpp $(pkg-config --cflags --libs packtool-static)
  printf '#include <packtool.h>\nint main(void) { uint64_t n; return packtool_expanded_size("\\0\\0\\0\\0", 4, &n); }\n' |
    cc -x c -o "$work/decode_only" - $(pkg-config --cflags --libs packtool-decode)
  "$work/decode_only"
  needs "$work/decode_only" -decode
  lacks "$work/decode_only" ""
  cmake -S tests/consumer -B "$work/consumer" >/dev/null
  cmake --build "$work/consumer" >/dev/null
  for program in example example_cpp consumer/consumer consumer/consumer_cpp; do
    "$work/$program" tests/files/good-zlib1-win64.dll >/dev/null
    needs "$work/$program" ""
  done
  for program in example_static example_cpp_static consumer/consumer_static consumer/consumer_cpp_static; do
    "$work/$program" tests/files/good-zlib1-win64.dll >/dev/null
    lacks "$work/$program" ""
    lacks "$work/$program" -decode
  done
  rm -rf "$work"
  done_leg
else
  skipped+=(install)
fi

# The same sources cross-built for Windows, their tests run under Wine, and
# the programs checked byte for byte against the Linux build above.
leg windows
if [ "${PACKTOOL_WINDOWS:-$(in_ci)}" = 1 ]; then
  scripts/build-windows.sh build-windows
  export WINEDEBUG=-all WINEPREFIX="$PWD/build-windows/wineprefix"
  # A new prefix is made by the first program Wine starts; tests started
  # together on a cold one race its creation, so it is made and booted first.
  wineboot -i >/dev/null 2>&1
  wineserver -w
  # Now and then Wine fails to start one of many programs started at once
  # (the test ends within milliseconds, before running); such a test gets a
  # second start.
  run_ctest windows --test-dir build-windows -j"$jobs" --output-on-failure --repeat until-pass:2
  scripts/windows-cross-check.sh build-windows build
  done_leg
else
  skipped+=(windows)
fi

# The coroutine switch copies stacks that the compiler lays out: its tests
# run at every optimisation level, with and without frame pointers.
leg optimisation-levels
for flags in "-O0" "-O1 -fno-omit-frame-pointer" "-O3 -fomit-frame-pointer"; do
  dir="build-flags/${flags// /_}"
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=None -DCMAKE_CXX_FLAGS="$flags" -DPACKTOOL_WERROR=ON \
    -DPACKTOOL_BENCH=OFF >/dev/null
  cmake --build "$dir" -j"$jobs" --target test_coro test_pipe
  "$dir/tests/test_coro" --gtest_brief=1
  "$dir/tests/test_pipe" --gtest_brief=1
done
done_leg

leg sanitizers
CC=clang CXX=clang++ cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Debug \
  -DPACKTOOL_SANITIZE=ON -DPACKTOOL_WERROR=ON -DPACKTOOL_BENCH=OFF "${corpus_flags[@]}" >/dev/null
cmake --build build-sanitize -j"$jobs"
PACKTOOL_REQUIRE_CORPUS=$corpus_ok run_ctest sanitizers --test-dir build-sanitize -j"$jobs" --output-on-failure
done_leg

# Each fuzz target for a minute under ASan and UBSan, from its committed seeds.
leg fuzz
scripts/run-fuzzers.sh 60
done_leg

# What this machine could not exercise: the scan paths whose instructions
# the processor lacks (the corpus is a leg above, its tests skipped groups).
unexercised=()
flags=$(grep -m1 '^flags' /proc/cpuinfo || true)
has() { for f in "$@"; do [[ " $flags " == *" $f "* ]] || return 1; done; }
has avx2 popcnt bmi1 || unexercised+=("the AVX2 scan paths (no AVX2 here)")
has avx2 avx512f avx512bw avx512vl avx512cd avx512vbmi avx512_bitalg gfni ||
  unexercised+=("the AVX-512 table scan (the processor lacks part of AVX-512)")
not_run="none"
if ((${#unexercised[@]})); then not_run=$(IFS=';'; echo "${unexercised[*]}"); fi
total=0
for entry in "${ran[@]}"; do total=$((total + ${entry##* })); done
# joined SEPARATOR ITEM...: the items with the separator between them.
joined() { local separator=$1 out=""; shift; for item in "$@"; do out+="${out:+$separator}$item"; done; echo "$out"; }
groups="none"
if ((${#skipped_groups[@]})); then groups=$(joined ", " "${skipped_groups[@]}"); fi
echo "test.sh: passed: ${passed[*]}; skipped legs: ${skipped[*]:-none}; tests run: $total ($(joined ", " "${ran[@]}")); tests skipped: $groups; not exercised here: $not_run"
