#!/bin/sh
# Fetches the corpus files that manifests list from their packages, by name
# and version, and checks every file's size and SHA-256.
#
#   corpus/fetch.sh MANIFEST... OUTDIR          fetch what is missing or wrong, then check all
#   corpus/fetch.sh --check MANIFEST... OUTDIR  only check; fetch nothing
#
# A manifest is a table of tab-separated columns with a header line: file,
# bytes, sha256, source (npm or deb), package@version, path_in_package, then
# any others. npm packages come from `npm pack --ignore-scripts` (no script of
# theirs runs) and are unpacked with tar; Debian packages from
# `apt-get download NAME=VERSION` and `dpkg-deb -x` (nothing is installed).
# Needs npm, apt-get with current lists of sources that hold the versions,
# dpkg-deb, tar and sha256sum. Ends with 0 only when every file is present
# with its size and hash; each file that is not is named on the way.
set -eu

usage() { echo "usage: $0 [--check] MANIFEST... OUTDIR" >&2; exit 2; }
check_only=0
if [ "${1:-}" = --check ]; then check_only=1; shift; fi
[ $# -ge 2 ] || usage
# The last argument is the folder; the ones before it are manifests.
manifests=""
while [ $# -gt 1 ]; do
  [ -f "$1" ] || { echo "fetch.sh: no manifest $1" >&2; exit 2; }
  manifests="$manifests $(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
  shift
done
out=$1
[ "$check_only" = 1 ] || mkdir -p "$out"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
chmod 755 "$work"  # apt-get download runs as _apt where it can, and must write here

# good FILE BYTES SHA256: whether FILE is there with that size and hash.
good() {
  [ -f "$1" ] && [ "$(wc -c <"$1")" -eq "$2" ] && [ "$(sha256sum "$1" | cut -d' ' -f1)" = "$3" ]
}

# unpack KIND NAME VERSION: prints the folder the package's files are in,
# fetching and unpacking each package once.
unpack() {
  dir=$work/$(printf '%s_%s_%s' "$1" "$2" "$3" | tr '/@:~+' '_____')
  if [ ! -d "$dir/root" ]; then
    mkdir -p "$dir/download" "$dir/unpacking"
    chmod 777 "$dir/download"
    case $1 in
      npm)
        (cd "$dir/download" && npm pack --ignore-scripts --silent "$2@$3" >/dev/null) &&
          tar -xzf "$dir"/download/*.tgz -C "$dir/unpacking" ;;
      deb)
        (cd "$dir/download" && apt-get download -q "$2=$3" >/dev/null) &&
          dpkg-deb -x "$dir"/download/*.deb "$dir/unpacking" ;;
      *) echo "fetch.sh: unknown source $1" >&2; false ;;
    esac || return 1
    mv "$dir/unpacking" "$dir/root"
  fi
  printf '%s\n' "$dir/root"
}

tab=$(printf '\t')
failed=0
total=0
for manifest in $manifests; do
  while IFS="$tab" read -r file bytes sha source package path rest; do
    [ -n "$file" ] || continue
    total=$((total + 1))
    target=$out/$file
    if good "$target" "$bytes" "$sha"; then
      continue
    fi
    if [ "$check_only" = 0 ]; then
      name=${package%@*}
      version=${package##*@}
      if root=$(unpack "$source" "$name" "$version") && [ -f "$root/$path" ]; then
        cp "$root/$path" "$target.part" && mv "$target.part" "$target"
      else
        echo "fetch.sh: $file: $source package $package or its $path could not be had" >&2
      fi
    fi
    if ! good "$target" "$bytes" "$sha"; then
      if [ -f "$target" ]; then
        echo "fetch.sh: $file: not the $bytes bytes of SHA-256 $sha" >&2
      else
        echo "fetch.sh: $file: missing" >&2
      fi
      failed=$((failed + 1))
    fi
  done <<TABLE
$(tail -n +2 "$manifest")
TABLE
done

if [ "$failed" -gt 0 ]; then
  echo "fetch.sh: $failed of $total files missing or wrong in $out" >&2
  exit 1
fi
echo "fetch.sh: all $total files present and checked in $out"
