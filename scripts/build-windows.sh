#!/usr/bin/env bash
# Cross-builds both programs and the engine's tests for 64-bit Windows with
# mingw-w64, against a static zstd compiled from Debian's own zstd source
# package, ready to run under Wine.
# Usage: scripts/build-windows.sh [build folder]   (default: build-windows)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$root/build-windows}")
deps=$build/deps  # zstd and googletest built for Windows, kept across runs
jobs=$(nproc)
cross=x86_64-w64-mingw32
sudo=""
[ "$(id -u)" = 0 ] || sudo=sudo
export DEBIAN_FRONTEND=noninteractive

# ---- Packages ----------------------------------------------------------------
# dpkg-dev unpacks the zstd source package; libgtest-dev ships googletest's
# sources, which are compiled again for Windows below; locales holds what
# the locales below are generated from.
packages=(cmake make g++-mingw-w64-x86-64 wine wine64 dpkg-dev libgtest-dev locales)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# ---- Locales for the tests of names -------------------------------------------
# Wine takes the ANSI code page from the locale: the tests of names run again
# under code pages 932 and 949, whose backslash is another character.
for locale in ja_JP ko_KR; do
  locale -a | grep -qx "$locale.utf8" || $sudo localedef -i "$locale" -f UTF-8 "$locale.UTF-8"
done

# ---- zstd from Debian's source package ---------------------------------------
if [ ! -f "$deps/zstd/lib/libzstd.a" ]; then
  if ! apt-cache showsrc zstd 2>/dev/null | grep -q '^Package: zstd'; then
    # Source entries mirroring the binary ones, so the source is the same
    # suite and version as the installed libzstd.
    if [ -f /etc/apt/sources.list.d/debian.sources ]; then
      sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources |
        $sudo tee /etc/apt/sources.list.d/packtool-deb-src.sources >/dev/null
    else
      sed -n 's/^deb /deb-src /p' /etc/apt/sources.list |
        $sudo tee /etc/apt/sources.list.d/packtool-deb-src.list >/dev/null
    fi
    $sudo apt-get update -qq
  fi
  rm -rf "$deps/src" "$deps/zstd-obj"
  mkdir -p "$deps/src" "$deps/zstd-obj" "$deps/zstd/lib" "$deps/zstd/include"
  # The installed version's source when the mirror has it, else the
  # release's own (a security update's source may live on a host without
  # source pools).
  codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
  (cd "$deps/src" && { apt-get source -qq zstd >/dev/null 2>&1 || apt-get source -qq "zstd/$codename" >/dev/null 2>&1; })
  src=$(dirname "$(echo "$deps"/src/*/lib/zstd.h)")
  # Single-threaded and without the ELF-only assembly decoder loop: the
  # programs use neither.
  find "$src/common" "$src/compress" "$src/decompress" -name '*.c' |
    xargs -P"$jobs" -I{} sh -c \
      'exec '$cross'-gcc-posix -O2 -DZSTD_DISABLE_ASM -c "$1" -o "$2/$(basename "$1" .c).o"' _ {} "$deps/zstd-obj"
  $cross-ar rcs "$deps/zstd/lib/libzstd.a" "$deps"/zstd-obj/*.o
  cp "$src/zstd.h" "$src/zstd_errors.h" "$deps/zstd/include/"
fi

# ---- googletest for Windows --------------------------------------------------
toolchain=$root/cmake/mingw-w64-x86_64.cmake
if [ ! -f "$deps/gtest/lib/cmake/GTest/GTestConfig.cmake" ]; then
  cmake -S /usr/src/googletest -B "$deps/gtest-build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_GMOCK=OFF -Dgtest_disable_pthreads=ON \
    -DCMAKE_INSTALL_PREFIX="$deps/gtest" >/dev/null
  cmake --build "$deps/gtest-build" -j"$jobs" --target install >/dev/null
fi

# ---- The project -------------------------------------------------------------
# Tests are listed when ctest runs, not at build time, so building never
# starts Wine.
cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
  -DPACKTOOL_ZSTD_ROOT="$deps/zstd" -DGTest_DIR="$deps/gtest/lib/cmake/GTest" -DPACKTOOL_BENCH=OFF \
  -DCMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE=PRE_TEST >/dev/null
cmake --build "$build" -j"$jobs"
