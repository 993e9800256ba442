#!/usr/bin/env bash
# The Windows suite: cross-builds korvo.exe, the demo-game writer and the
# end-to-end tests (build-win/), then, under Wine, compares the demo's jobs
# with the Linux build's (build/, made first when missing) byte for byte and
# runs the end-to-end tests against korvo.exe.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${KORVO_JOBS:-$(nproc 2>/dev/null || echo 2)}
bash scripts/deps-windows.sh
if [ ! -x build/korvo ] || [ ! -x build/make_demo_game ]; then
  bash scripts/deps.sh
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build -j"$jobs" --target korvo make_demo_game
fi
echo "== Windows build"
cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release \
  -DKORVO_TESTS=ON >/dev/null
cmake --build build-win -j"$jobs" --target korvo make_demo_game e2e_tests
export WINEDEBUG=-all
echo "== the demo under Wine"
bash tests/windows/demo_compare.sh build build-win
echo "== end-to-end tests under Wine"
wine build-win/tests/e2e/e2e_tests.exe --gtest_brief=1 ${KORVO_E2E_FILTER:+--gtest_filter="$KORVO_E2E_FILTER"}
