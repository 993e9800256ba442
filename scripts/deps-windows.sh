#!/usr/bin/env bash
# Prepares the Windows cross-build: installs Debian's mingw-w64 toolchain,
# its zlib and Wine (as root; otherwise says what to install), then
# cross-builds PCRE2 (static, with JIT) from Debian's source package and
# GoogleTest from the sources Debian installs, into KORVO_WIN_DEPS
# (default: build-win-deps in the source tree). Finished steps are skipped.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
deps=${KORVO_WIN_DEPS:-$root/build-win-deps}
jobs=${KORVO_JOBS:-$(nproc 2>/dev/null || echo 2)}

packages=(cmake make pkg-config dpkg-dev g++-mingw-w64-x86-64-posix libz-mingw-w64-dev googletest wine wine64)
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "The Windows build needs these Debian packages, which are not installed:" >&2
    echo "  sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

mkdir -p "$deps/src"
toolchain=$root/cmake/mingw-w64.cmake

# Source packages: Debian's own sources entries gain "deb-src" beside "deb",
# so source packages come from the same place as the binary ones.
enable_source_packages() {
  local changed=0 f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -e "$f" ] || continue
    if grep -q '^Types: deb$' "$f" && grep -qi 'debian' "$f"; then
      sed -i 's/^Types: deb$/Types: deb deb-src/' "$f"
      changed=1
    fi
  done
  if [ -f /etc/apt/sources.list ] && grep -q '^deb ' /etc/apt/sources.list &&
     ! grep -q '^deb-src ' /etc/apt/sources.list; then
    sed -n 's/^deb /deb-src /p' /etc/apt/sources.list > /etc/apt/sources.list.d/korvo-deb-src.list
    changed=1
  fi
  if [ "$changed" -eq 1 ]; then apt-get update -qq; fi
}

# GoogleTest and PCRE2 are built at the same time (each spends much of its
# time configuring, on one core), GoogleTest while PCRE2's sources are
# fetched.
build_pcre2() {
  cmake -S "$pcre_dir" -B "$deps/build-pcre2" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DKORVO_WIN_DEPS="$deps" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$deps" \
    -DBUILD_SHARED_LIBS=OFF -DBUILD_STATIC_LIBS=ON -DPCRE2_SUPPORT_JIT=ON \
    -DPCRE2_BUILD_PCRE2GREP=OFF -DPCRE2_BUILD_TESTS=OFF -DPCRE2_SUPPORT_LIBBZ2=OFF \
    -DPCRE2_SUPPORT_LIBZ=OFF -DPCRE2_SUPPORT_LIBEDIT=OFF -DPCRE2_SUPPORT_LIBREADLINE=OFF >/dev/null
  cmake --build "$deps/build-pcre2" -j"$jobs" >/dev/null
  cmake --install "$deps/build-pcre2" >/dev/null
}
build_gtest() {
  cmake -S /usr/src/googletest -B "$deps/build-gtest" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DKORVO_WIN_DEPS="$deps" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$deps" \
    -DBUILD_GMOCK=OFF -DBUILD_SHARED_LIBS=OFF -Dgtest_disable_pthreads=OFF >/dev/null
  cmake --build "$deps/build-gtest" -j"$jobs" >/dev/null
  cmake --install "$deps/build-gtest" >/dev/null
}

builds=()
if [ ! -f "$deps/lib/cmake/GTest/GTestConfig.cmake" ]; then
  echo "Cross-building GoogleTest from /usr/src/googletest"
  build_gtest &
  builds+=($!)
fi
if [ ! -f "$deps/lib/libpcre2-8.a" ]; then
  pcre_dir=$(ls -d "$deps"/src/pcre2-*/ 2>/dev/null | head -n1 || true)
  if [ -z "$pcre_dir" ]; then
    if [ -z "$(apt-cache showsrc pcre2 2>/dev/null | sed -n 's/^Version: //p')" ]; then
      if [ "$(id -u)" -ne 0 ]; then
        echo "Source packages are not enabled: add deb-src to the Types line of the Debian sources entry" >&2
        exit 1
      fi
      enable_source_packages
    fi
    # The newest version first; an update whose source is not (or no longer)
    # on offer falls back to the release's own.
    fetched=0
    for v in $(apt-cache showsrc pcre2 | sed -n 's/^Version: //p' | sort -r -V); do
      if (cd "$deps/src" && apt-get source -qq "pcre2=$v" >/dev/null 2>&1); then
        fetched=1
        break
      fi
    done
    if [ "$fetched" -ne 1 ]; then
      echo "apt-get source pcre2 failed" >&2
      exit 1
    fi
    pcre_dir=$(ls -d "$deps"/src/pcre2-*/ | head -n1)
  fi
  echo "Cross-building PCRE2 from $pcre_dir"
  build_pcre2 &
  builds+=($!)
fi
failed=0
for b in "${builds[@]}"; do
  wait "$b" || failed=1
done
if [ "$failed" -ne 0 ]; then
  echo "cross-building the dependencies failed" >&2
  exit 1
fi
