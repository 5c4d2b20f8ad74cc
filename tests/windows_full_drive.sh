#!/bin/sh
# The Windows programs under Wine with OUTPUT on a drive too small for it (a
# 4 MiB tmpfs reached through Z:): packing and expanding end with status 4,
# OUTPUT keeps what it held and nothing is left on the drive; what fits
# still goes through. Mounting needs root: status 77 (skipped) without it.
# Usage: windows_full_drive.sh WINE PACKTOOL.EXE UNPACKTOOL.EXE
set -eu
wine=$1 packtool=$2 unpacktool=$3
[ "$(id -u)" = 0 ] || exit 77
work=$(mktemp -d)
disk=$work/disk
mkdir "$disk"
mount -t tmpfs -o size=4m packtool-test "$disk" || { rmdir "$disk" "$work"; exit 77; }
trap 'umount "$disk"; rm -rf "$work"' EXIT
windows() { printf 'Z:%s' "$1" | tr / '\\'; }
fail() { echo "windows_full_drive: $*" >&2; exit 1; }
# Runs a program under Wine; its exit status in $status.
run() { status=0; "$wine" "$@" >/dev/null 2>&1 || status=$?; }

head -c 8388608 /dev/urandom >"$work/large"
head -c 1000000 /dev/urandom >"$work/small"
run "$packtool" c "$(windows "$work/large")" "$(windows "$work/large.pt")"
[ "$status" = 0 ] || fail "packing to the large drive gave $status"
for program in packtool unpacktool; do
  for mode in c d; do
    [ "$program" = unpacktool ] && [ "$mode" = c ] && continue
    input=$work/large
    [ "$mode" = d ] && input=$work/large.pt
    printf kept >"$disk/out"
    eval exe=\$$program
    run "$exe" "$mode" "$(windows "$input")" "$(windows "$disk/out")"
    [ "$status" = 4 ] || fail "$program $mode onto the full drive gave $status, not 4"
    [ "$(cat "$disk/out")" = kept ] || fail "$program $mode changed OUTPUT"
    [ "$(ls -A "$disk")" = out ] || fail "$program $mode left $(ls -A "$disk")"
  done
done
# What fits goes through, both ways, on the same drive.
rm "$disk/out"
run "$packtool" c "$(windows "$work/small")" "$(windows "$disk/small.pt")"
[ "$status" = 0 ] || fail "packing what fits gave $status"
run "$unpacktool" d "$(windows "$disk/small.pt")" "$(windows "$disk/small")"
[ "$status" = 0 ] || fail "expanding what fits gave $status"
cmp -s "$work/small" "$disk/small" || fail "what fits came back changed"
