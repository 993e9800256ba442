#!/usr/bin/env bash
# Cross-builds the static, self-contained Windows program build-win/korvo.exe
# (and, with --tests, the test programs, which run under Wine): installs the
# toolchain and cross-builds the dependencies first (scripts/deps-windows.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
tests=OFF
if [ "${1:-}" = "--tests" ]; then tests=ON; fi
bash scripts/deps-windows.sh
jobs=${KORVO_JOBS:-$(nproc 2>/dev/null || echo 2)}
cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release \
  -DKORVO_TESTS="$tests" >/dev/null
if [ "$tests" = ON ]; then
  cmake --build build-win -j"$jobs"
else
  cmake --build build-win -j"$jobs" --target korvo
fi
echo "built build-win/korvo.exe"
