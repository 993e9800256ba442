#!/usr/bin/env bash
# Builds Korvo and runs every test; then builds the tests again with
# AddressSanitizer and UndefinedBehaviorSanitizer (build-asan/) and runs them
# there, failing on any report.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
jobs=$(nproc 2>/dev/null || echo 2)

echo "== build"
# Line tables only (-g1): enough for a backtrace, and much less to compile
# and link than full debug information.
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" >/dev/null
cmake --build build -j"$jobs"
echo "== tests"
# The end-to-end tests wait on the programs they start: more tests than
# cores keep the cores busy (on two cores 7 s against 12 s with one per
# core; 70 s against 77 s with the sanitizers).
ctest --test-dir build --output-on-failure -j"$((jobs * 3))" --timeout 300

echo "== build with sanitizers"
# Unoptimised, with line tables: optimising the instrumented code costs a
# third more compile time (27 against 18 minutes of processor time here)
# than the tests then gain back (about 10 seconds).
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DKORVO_SANITIZE=ON \
  -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" -DCMAKE_C_FLAGS_DEBUG="-O0 -g1" >/dev/null
cmake --build build-asan -j"$jobs"
echo "== tests with sanitizers"
export ASAN_OPTIONS=halt_on_error=1:abort_on_error=0:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
ctest --test-dir build-asan --output-on-failure -j"$((jobs * 2))" --timeout 600
