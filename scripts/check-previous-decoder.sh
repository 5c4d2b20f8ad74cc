#!/usr/bin/env bash
# Builds unpacktool as the last release before format version 2 had it
# (commit 4abe955) and shows that it refuses every version-2 file with status
# 6, leaving nothing at OUTPUT, while it still expands what today's packtool
# writes for every other file. Also checks that today's unpacktool expands
# both. Usage: check-previous-decoder.sh BUILD (a build folder of today's
# sources, with packtool and unpacktool built).
set -euo pipefail
shopt -s nullglob
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?usage: check-previous-decoder.sh BUILD}" && pwd)
previous=4abe95520f137acc0ed933cffa15860fd0a2901e
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A shallow clone may lack the commit: fetch it alone, or say why not.
if ! git -C "$root" cat-file -e "$previous^{commit}" 2>/dev/null; then
  git -C "$root" fetch --quiet --depth=1 origin "$previous" 2>/dev/null || true
  if ! git -C "$root" cat-file -e "$previous^{commit}" 2>/dev/null; then
    echo "check-previous-decoder.sh: commit $previous is not in this clone and could not be fetched;" \
      "clone with more history (git fetch --unshallow)" >&2
    exit 1
  fi
fi
mkdir "$work/src"
git -C "$root" archive "$previous" | tar -x -C "$work/src"
cmake -S "$work/src" -B "$work/build" -DCMAKE_BUILD_TYPE=Release -DPACKTOOL_TESTS=OFF -DPACKTOOL_BENCH=OFF \
  >/dev/null
cmake --build "$work/build" -j4 --target unpacktool >/dev/null
old="$work/build/unpacktool"

failures=0
fail() { echo "check-previous-decoder.sh: $*" >&2; failures=$((failures + 1)); }

# expects STATUS PROGRAM PACKED: PROGRAM d PACKED ends with STATUS; with 6
# nothing may be left at OUTPUT, with 0 OUTPUT must exist.
expands() {
  local want=$1 program=$2 packed=$3 status=0
  rm -f "$work/out"
  "$program" d "$packed" "$work/out" || status=$?
  [ "$status" = "$want" ] || fail "$(basename "$program") d $(basename "$packed") ended with $status, not $want"
  if [ "$want" = 6 ] && [ -e "$work/out" ]; then fail "$(basename "$packed") left an output behind"; fi
  return 0
}

# Version 2: the ARM64 fixture packed now, and the committed version-2 files.
arm64="$root/tests/files/good-conpty-console-list-arm64.node"
for level in 1 19; do
  "$build/packtool" c "$arm64" "$work/arm64-$level.pt" "$level"
  [ "$(head -c 8 "$work/arm64-$level.pt" | tail -c 4 | od -An -tx4 | tr -d ' ')" = 184d2a52 ] ||
    fail "the ARM64 fixture at level $level was not packed as version 2"
  expands 6 "$old" "$work/arm64-$level.pt"
  expands 0 "$build/unpacktool" "$work/arm64-$level.pt"
  cmp -s "$arm64" "$work/out" || fail "today's unpacktool did not restore the ARM64 fixture at level $level"
done
for packed in "$root"/tests/golden/good-v2-*.pt "$root"/tests/golden/bad-v2-*.pt; do
  expands 6 "$old" "$packed"
done
# Version 1 of an ARM64 image, as the previous packtool wrote it: both expand it.
for program in "$old" "$build/unpacktool"; do
  expands 0 "$program" "$root/tests/golden/good-v1-arm64-image.pt"
done
# Version 1: today's packtool still writes what the previous decoder reads.
x64="$root/tests/files/good-zlib1-win64.dll"
"$build/packtool" c "$x64" "$work/x64.pt" 19
expands 0 "$old" "$work/x64.pt"
cmp -s "$x64" "$work/out" || fail "the previous unpacktool did not restore the x64 fixture"

if [ "$failures" -gt 0 ]; then exit 1; fi
echo "check-previous-decoder.sh: the decoder of ${previous:0:7} refuses every version-2 file with 6 and expands version 1"
