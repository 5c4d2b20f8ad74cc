#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, if missing:
# python3 runs the golden set's mutation check, npm fetches the corpus.
set -euo pipefail
packages=(cmake make g++ clang libclang-rt-dev pkg-config libzstd-dev zstd libgtest-dev libbenchmark-dev dpkg-dev file strace
  python3)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Debian's npm, unless an npm is there already (a Node.js of another source
# brings its own, which Debian's would conflict with).
command -v npm >/dev/null || missing+=(npm)
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" = 0 ] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
fi
