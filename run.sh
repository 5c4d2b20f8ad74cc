#!/usr/bin/env bash
# Sets up, builds, packs a file and expands it again to show it comes back
# byte for byte. Usage: ./run.sh [INPUT] (default: a committed PE fixture).
set -euo pipefail
# A path given relative to the caller's folder, resolved before leaving it.
input=$(realpath -e -- "${1:-$(dirname "$0")/tests/files/good-zlib1-win64.dll}")
cd "$(dirname "$0")"
scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$(nproc)" --target packtool unpacktool
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
build/packtool c "$input" "$work/packed" 19
build/unpacktool d "$work/packed" "$work/expanded"
cmp "$input" "$work/expanded"
zstd -q -19 -c "$input" >"$work/plain.zst"
printf '%s: %d bytes, packed %d bytes (zstd -19: %d bytes), expanded byte for byte\n' \
  "$input" "$(stat -c %s "$input")" "$(stat -c %s "$work/packed")" "$(stat -c %s "$work/plain.zst")"
