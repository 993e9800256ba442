#!/usr/bin/env bash
# The Windows suite: cross-builds korvo.exe with every test program
# (build-win/), runs the unit and end-to-end tests under Wine through ctest,
# and compares the demo's jobs with the Linux build's (build/, made first
# when missing) byte for byte.
#
# Wine runs in a prefix of its own (build-win/wine unless WINEPREFIX says
# otherwise), made on the first run without a display or any dialog, so the
# suite works on a fresh machine and from an empty HOME.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=${KORVO_JOBS:-$(nproc 2>/dev/null || echo 2)}
bash scripts/deps-windows.sh
if [ ! -x build/korvo ] || [ ! -x build/make_demo_game ]; then
  bash scripts/deps.sh
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build -j"$jobs" --target korvo make_demo_game
fi

export WINEDEBUG=-all
export WINEPREFIX=${WINEPREFIX:-$root/build-win/wine}
# No Mono or Gecko installers offered, no windows opened.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
# Wine writes file names to the Linux file system in the locale's encoding:
# without a UTF-8 one (a bare CI shell) names outside ASCII are lost.
case "${LC_ALL:-${LANG:-}}" in
  *UTF-8* | *utf8*) ;;
  *) export LC_ALL=C.UTF-8 ;;
esac
mkdir -p "$WINEPREFIX"
# The prefix is made while the build is configured; the build runs the test
# programs (to list their tests) only once it is ready.
booting=
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "== Wine prefix $WINEPREFIX"
  (wine wineboot --init >/dev/null 2>&1 || true; wineserver -w) &
  booting=$!
fi

echo "== Windows build"
cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" -DKORVO_TESTS=ON >/dev/null
if [ -n "$booting" ]; then wait "$booting"; fi
cmake --build build-win -j"$jobs"
echo "== tests under Wine"
# A test under Wine spends most of its time waiting on Wine's server and on
# starting processes, not on the processor: three at a time per core keep
# the cores busy (on two cores 70 s against 142 s with one per core).
ctest --test-dir build-win --output-on-failure -j"$((jobs * 3))" --timeout 300
echo "== the demo under Wine"
bash tests/windows/demo_compare.sh build build-win
