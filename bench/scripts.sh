#!/usr/bin/env bash
# Script benchmark: compiles a 5 MB BAF file into BCS and decompiles that
# BCS back into BAF with the built program, against IDS tables of full size
# (TRIGGER.IDS and ACTION.IDS of 400 entries each) in a generated game, and
# prints MB/s for both directions beside the floor: one plain pass over the
# same bytes (read whole, count line feeds, sum the bytes).
#
#   bench/scripts.sh                  build in build-bench (Release) and run
#   KORVO=path/to/korvo bench/scripts.sh   use an already built program
#   MB=20 bench/scripts.sh            a larger script
#
# Not a test: it reports, it does not fail on a slow machine. The aim is at
# least a quarter of the floor's speed in each direction.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$root/build-bench}
runs=${RUNS:-3}
megabytes=${MB:-5}

if [[ -z ${KORVO:-} ]]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKORVO_TESTS=OFF >/dev/null
  cmake --build "$build" --target korvo -j"$(nproc)" >/dev/null
  KORVO=$build/korvo
fi
mkdir -p "$build"
generator=$build/scripts_gen
c++ -std=c++20 -O2 -Wall -Wextra -I"$root/tests/support" -o "$generator" \
  "$root/bench/scripts_gen.cpp" "$root/tests/support/test_support.cpp" -lz

work=$(mktemp -d "${TMPDIR:-/tmp}/korvo-scripts-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
game=$work/game
"$generator" generate "$game" "$megabytes"
mkdir -p "$work/bcs" "$work/baf"

# best NAME COMMAND...: the best wall time of $runs runs, in seconds.
best() {
  local best="" t i
  for ((i = 0; i < runs; i++)); do
    /usr/bin/time -f "%e" -o "$work/time.txt" "$@" >"$work/run.out" 2>&1 || {
      echo "FAILED: $*"; tail -5 "$work/run.out"; exit 1; }
    t=$(tail -1 "$work/time.txt")
    if [[ -z $best ]] || awk "BEGIN{exit !($t < $best)}"; then best=$t; fi
  done
  echo "$best"
}

cd "$game"
compile=$(best "$KORVO" --game . bench.baf --out "$work/bcs")
[[ -s $work/bcs/bench.bcs ]] || { echo "no BCS written"; tail -5 "$work/run.out"; exit 1; }
decompile=$(best "$KORVO" --game . "$work/bcs/bench.bcs" --out "$work/baf")
[[ -s $work/baf/bench.baf ]] || { echo "no BAF written"; tail -5 "$work/run.out"; exit 1; }
# The program's start with the same game and no script, taken off both.
startup=$(best "$KORVO" --game . --out "$work/baf")

baf_bytes=$(stat -c %s bench.baf)
bcs_bytes=$(stat -c %s "$work/bcs/bench.bcs")
floor_baf=$("$generator" floor bench.baf)
floor_bcs=$("$generator" floor "$work/bcs/bench.bcs")

line() {  # line LABEL BYTES SECONDS FLOOR_SECONDS
  awk -v l="$1" -v b="$2" -v s="$3" -v f="$4" -v st="$startup" 'BEGIN{
    net = s - st; if (net <= 0.001) net = 0.001; if (f <= 0.000001) f = 0.000001
    mb = b / 1e6
    printf "%-24s %6.2f MB  %7.3f s (%7.3f s less start-up)  %8.1f MB/s   floor %8.1f MB/s   %5.1f%% of floor\n",
      l, mb, s, net, mb / net, mb / f, 100 * f / net }'
}
echo "start-up of the program with the game: $startup s"
line "BAF -> BCS (compile)" "$baf_bytes" "$compile" "$floor_baf"
line "BCS -> BAF (decompile)" "$bcs_bytes" "$decompile" "$floor_bcs"
