#!/usr/bin/env bash
# Checks a Debian symbols file against shared libraries: for each library
# given, the symbols listed under its SONAME must be exactly the symbols it
# exports (name@version), neither one missing nor one more.
# Usage: check_symbols.sh SYMBOLS_FILE LIBRARY...
set -euo pipefail
symbols=$1
shift
status=0
for library in "$@"; do
  soname=$(readelf -d "$library" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
  [ -n "$soname" ] || { echo "$library: no SONAME" >&2; exit 1; }
  listed=$(awk -v soname="$soname" '
    /^#/ { next }
    /^[^ *]/ { inside = ($1 == soname); next }
    inside && /^ / { print $1 }' "$symbols" | sort)
  exported=$(nm -D --defined-only --with-symbol-versions "$library" | awk '{ sub("@@", "@", $3); print $3 }' |
    sed 's/^\(PACKTOOL_[0-9]*\)$/\1@\1/' | sort)
  if [ "$listed" != "$exported" ]; then
    echo "$symbols does not list exactly what $soname exports:" >&2
    diff <(echo "$listed") <(echo "$exported") >&2 || true
    status=1
  fi
done
exit $status
