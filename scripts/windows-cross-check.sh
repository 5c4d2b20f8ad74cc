#!/usr/bin/env bash
# The Windows programs, run under Wine, against the Linux build: the same
# packed bytes for the same input and level, each side expanding the
# other's packed files, and the same exit statuses.
# Usage: scripts/windows-cross-check.sh [windows build folder] [linux build folder]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
win=$(realpath "${1:-$root/build-windows}")
lin=$(realpath "${2:-$root/build}")
wine=$(command -v wine64 || command -v wine)
export WINEDEBUG=-all
export WINEPREFIX=${WINEPREFIX:-$win/wineprefix}  # kept beside the build, never in $HOME

work=$(mktemp -d)
trap 'umount "$work/full" 2>/dev/null || true; rm -rf "$work"' EXIT
# Relative names only: Wine maps the current folder, while an absolute
# POSIX path would be read as one on drive C:.
cd "$work"

failures=0
checks=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
# expect STATUS COMMAND...: COMMAND must end with STATUS.
expect() {
  local want=$1 got=0
  shift
  checks=$((checks + 1))
  "$@" >/dev/null 2>&1 || got=$?
  # Now and then Wine fails to start a program on a busy machine, which
  # shows as status 1 before the program ran; such a run gets a second
  # start, as the Windows tests do.
  if [ "$got" = 1 ] && [ "$want" != 1 ]; then
    got=0
    "$@" >/dev/null 2>&1 || got=$?
  fi
  [ "$got" = "$want" ] || fail "$* ended with $got, expected $want"
}
# same A B: the two files hold the same bytes.
same() {
  checks=$((checks + 1))
  cmp -s "$1" "$2" || fail "$1 and $2 differ"
}

packWin() { "$wine" "$win/packtool.exe" "$@"; }
unpackWin() { "$wine" "$win/unpacktool.exe" "$@"; }
packLin() { "$lin/packtool" "$@"; }
unpackLin() { "$lin/unpacktool" "$@"; }

cp "$root/tests/files/good-zlib1-win64.dll" dll
cp "$root/tests/files/good-conpty-console-list-arm64.node" arm64  # packs as format version 2
perl -e 'srand(20240601); print pack("C*", map { int rand 256 } 1 .. 300000)' >random
: >empty
printf 'x' >one

for input in dll arm64 random empty one; do
  for level in 1 19; do
    packed=$input.$level
    expect 0 packWin c "$input" "$packed.win" "$level"
    expect 0 packLin c "$input" "$packed.lin" "$level"
    same "$packed.win" "$packed.lin"
    for side in Win Lin; do
      # Each side expands the other side's file, with both programs.
      other=$([ "$side" = Win ] && echo lin || echo win)
      expect 0 "pack$side" d "$packed.$other" "$packed.$side.pack"
      same "$packed.$side.pack" "$input"
      expect 0 "unpack$side" d "$packed.$other" "$packed.$side.unpack"
      same "$packed.$side.unpack" "$input"
    done
  done
done

cp random keep
ln random random.link
printf kept >kept
head -c 48000000 /dev/urandom >large  # packing it at level 19 takes seconds
# An OUTPUT whose full Windows path (Z:\tmp\tmp.XXXXXXXXXX\...) is 250
# characters: a temporary name beside it passes MAX_PATH.
long=$(printf 'o%.0s' $(seq 1 $((250 - ${#work} - 3))))
mkdir linked
for side in Win Lin; do
  for kept_name in out.kept "$long"; do
    # A failed run leaves OUTPUT as it was.
    cp kept "$kept_name"
    expect 6 "unpack$side" d dll "$kept_name"  # arguments swapped
    expect 6 "pack$side" d random "$kept_name"
    same "$kept_name" kept
    # So does an interrupted one, stopped once its temporary file exists. A
    # background job of a script ignores SIGINT, so Linux gets SIGTERM; Wine
    # turns SIGINT into the console's Ctrl-C.
    if [ "$side" = Win ]; then
      signal=INT status=130
      "$wine" "$win/packtool.exe" c large "$kept_name" 19 >/dev/null 2>&1 &
    else
      signal=TERM status=143
      "$lin/packtool" c large "$kept_name" 19 &
    fi
    pid=$!
    for _ in $(seq 1 3000); do
      ls -A | grep -q '\.packtool-' && break
      sleep 0.01
    done
    kill -"$signal" "$pid"
    got=0
    wait "$pid" || got=$?
    checks=$((checks + 1))
    [ "$got" = "$status" ] || fail "$side: an interrupted pack into ${#kept_name} characters ended with $got, expected $status"
    same "$kept_name" kept
  done

  # A link at OUTPUT: the file it names is replaced, in its own folder, and
  # the link stays.
  cp kept linked/target
  ln -sfn linked/target out.link
  expect 0 "pack$side" c random out.link 1
  checks=$((checks + 1))
  [ -L out.link ] || fail "$side: the link at OUTPUT was replaced"
  same linked/target random.1.lin
  rm out.link

  expect 2 "pack$side" c missing out
  expect 2 "unpack$side" d missing out
  expect 7 "pack$side" c random random
  expect 7 "pack$side" c random random.link  # another name for the same file
  same random keep
  expect 1 "pack$side" c random
  expect 1 "unpack$side" d dll.1.win
  expect 1 "unpack$side" c dll dll.unpack  # the decode-only program cannot compress
done

# The golden packed files: each good one expands with both programs to the
# original whose SHA-256 its README line gives, each bad one ends with 6.
golden=$root/tests/golden
# The lists come in on descriptor 3: Wine may read its standard input.
while read -r -u 3 name expanded; do
  cp "$golden/$name" golden.pt
  for program in packWin unpackWin; do
    rm -f golden.out
    if [ "$expanded" = "status 6" ]; then
      expect 6 "$program" d golden.pt golden.out
    else
      expect 0 "$program" d golden.pt golden.out
      checks=$((checks + 1))
      [ "$(sha256sum <golden.out | cut -d' ' -f1)" = "$expanded" ] || fail "$program: $name expands to other bytes"
    fi
  done
done 3< <(sed -n 's/^| `\([^`]*\)` | .* | \([^|]*\) |$/\1 \2/p' "$golden/README.md")

# The corpus packs to the bytes on record, as on Linux.
corpus=${PACKTOOL_CORPUS_DIR:-$root/../shared/corpus}
if [ -d "$corpus" ]; then
  while IFS=$'\t' read -r -u 3 file level size digest; do
    [ "$file" = file ] && continue  # the column names
    [ -f "$file" ] || cp "$corpus/$file" "$file"
    expect 0 packWin c "$file" corpus.pt "$level"
    checks=$((checks + 1))
    [ "$(stat -c %s corpus.pt)/$(sha256sum <corpus.pt | cut -d' ' -f1)" = "$size/$digest" ] ||
      fail "$file at level $level packs to other bytes than packed-corpus.tsv records"
    rm -f corpus.pt
  done 3<"$golden/packed-corpus.tsv"
else
  echo "windows-cross-check: no corpus at $corpus, its packed bytes not checked" >&2
fi

# ---- Where the temporary file cannot be created --------------------------------
# OUTPUT is written in place only when its folder refuses a new file for
# permission. Wine running as root ignores permissions, so that run is made
# by an unprivileged user with a Wine prefix of its own, in a folder it
# cannot write; the other refusals need a file system of their own.
if [ "$(id -u)" = 0 ] && command -v setpriv >/dev/null && id nobody >/dev/null 2>&1; then
  user=$work/nobody
  chmod 755 "$work"
  mkdir "$user"
  # The program runs from a copy: the build folder may lie in a private
  # directory that nobody cannot reach.
  cp "$win/packtool.exe" "$user/packtool.exe"
  chown -R nobody "$user"
  asNobody() {
    setpriv --reuid=nobody --regid="$(id -g nobody)" --clear-groups \
      env HOME="$user" WINEDEBUG=-all WINEPREFIX="$user/prefix" "$@"
  }
  asNobody sh -c 'wineboot -i && wineserver -w' >/dev/null 2>&1
  mkdir locked
  cp kept locked/out
  chmod 666 locked/out
  before=$(stat -c %i locked/out)
  (cd locked && expect 0 asNobody "$wine" "$user/packtool.exe" c ../random out 1)
  same locked/out random.1.lin
  checks=$((checks + 1))
  [ "$(stat -c %i locked/out)" = "$before" ] || fail "a folder refusing a new file: OUTPUT was not written in place"
  (cd locked && expect 3 asNobody "$wine" "$user/packtool.exe" c ../random new 1)
  checks=$((checks + 1))
  [ "$(ls -A locked)" = out ] || fail "a folder refusing a new file holds $(ls -A locked)"
  asNobody wineserver -k 2>/dev/null || true

  # No file can be created on a file system without free inodes: a full
  # disk, never a refusal for permission, so OUTPUT stays as it was.
  mkdir full
  if mount -t tmpfs -o size=1m,nr_inodes=2 tmpfs full 2>/dev/null; then
    cp kept full/out
    (cd full && expect 4 packWin c ../random out 1)
    same full/out kept
    checks=$((checks + 1))
    [ "$(ls -A full)" = out ] || fail "a full file system holds $(ls -A full)"
    umount full
  else
    echo "windows-cross-check: no tmpfs can be mounted here, the full file system is not tried" >&2
  fi
else
  echo "windows-cross-check: not root, the folders that refuse a new file are not tried" >&2
fi

# A name whose temporary name is too long for the file system: 85 CJK
# characters are 255 bytes in UTF-8, the most a Linux name holds, so the
# longer temporary name beside it cannot be created under Wine. That is no
# refusal for permission either: OUTPUT stays as it was.
cjk=$(printf '\xe6\x96\x87%.0s' $(seq 1 85))
cp kept "$cjk"
expect 3 packWin c random "$cjk" 1
same "$cjk" kept

checks=$((checks + 1))
if ls -A . linked | grep -q 'packtool-'; then fail "temporary files left: $(ls -A . linked | grep 'packtool-')"; fi

echo "windows-cross-check: $checks checks, $failures failed"
[ "$failures" = 0 ]
