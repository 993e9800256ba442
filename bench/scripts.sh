#!/usr/bin/env bash
# Script benchmark: compiles a 5 MB BAF file into BCS and decompiles that
# BCS back into BAF with the built program, against IDS tables of full size
# (TRIGGER.IDS and ACTION.IDS of 400 entries each) in a generated game, and
# prints MB/s for both directions beside the floor: one plain pass over the
# same bytes (read whole, count line feeds, sum the bytes), and the peak
# memory of each run.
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
KORVO=$(realpath "$KORVO")  # the runs below change directory
mkdir -p "$build"
generator=$build/scripts_gen
c++ -std=c++20 -O2 -Wall -Wextra -I"$root/tests/support" -o "$generator" \
  "$root/bench/scripts_gen.cpp" "$root/tests/support/test_support.cpp" -lz

work=$(mktemp -d "${TMPDIR:-/tmp}/korvo-scripts-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
game=$work/game
"$generator" generate "$game" "$megabytes"
mkdir -p "$work/bcs" "$work/baf"

# best COMMAND...: the best wall time of $runs runs, in seconds (timed to
# the microsecond here: /usr/bin/time gives only hundredths), and the peak
# resident memory of the last run in kB, as "SECONDS KB".
# With FRESH set to a file, that file is removed before each run, so that
# the run writes its output anew instead of replacing it.
best() {
  local best="" t i start end
  for ((i = 0; i < runs; i++)); do
    if [[ -n ${FRESH:-} ]]; then rm -f "$FRESH"; fi
    start=$EPOCHREALTIME
    /usr/bin/time -f "%M" -o "$work/time.txt" "$@" >"$work/run.out" 2>&1 || {
      echo "FAILED: $*" >&2; tail -5 "$work/run.out" >&2; exit 1; }
    end=$EPOCHREALTIME
    t=$(awk -v a="$start" -v b="$end" 'BEGIN{printf "%.6f", b - a}')
    if [[ -z $best ]] || awk "BEGIN{exit !($t < $best)}"; then best=$t; fi
  done
  echo "$best $(tail -1 "$work/time.txt")"
}

cd "$game"
# Each direction twice: writing its output anew, and replacing the output of
# the run before (the file system then also frees the old file's blocks at
# the rename, which costs milliseconds for a file of megabytes).
read -r compile compile_kb < <(FRESH=$work/bcs/bench.bcs best "$KORVO" --game . bench.baf --out "$work/bcs")
[[ -n $compile ]] || exit 1
[[ -s $work/bcs/bench.bcs ]] || { echo "no BCS written"; tail -5 "$work/run.out"; exit 1; }
read -r compile_again compile_again_kb < <(best "$KORVO" --game . bench.baf --out "$work/bcs")
[[ -n $compile_again ]] || exit 1
read -r decompile decompile_kb < <(FRESH=$work/baf/bench.baf best "$KORVO" --game . "$work/bcs/bench.bcs" --out "$work/baf")
[[ -n $decompile ]] || exit 1
[[ -s $work/baf/bench.baf ]] || { echo "no BAF written"; tail -5 "$work/run.out"; exit 1; }
read -r decompile_again decompile_again_kb < <(best "$KORVO" --game . "$work/bcs/bench.bcs" --out "$work/baf")
[[ -n $decompile_again ]] || exit 1
# The program's start with the same game and no script, taken off both.
read -r startup startup_kb < <(best "$KORVO" --game . --out "$work/baf")
[[ -n $startup ]] || exit 1

baf_bytes=$(stat -c %s bench.baf)
bcs_bytes=$(stat -c %s "$work/bcs/bench.bcs")
floor_baf=$("$generator" floor bench.baf)
floor_bcs=$("$generator" floor "$work/bcs/bench.bcs")

line() {  # line LABEL BYTES SECONDS FLOOR_SECONDS PEAK_KB
  awk -v l="$1" -v b="$2" -v s="$3" -v f="$4" -v k="$5" -v st="$startup" 'BEGIN{
    net = s - st; if (net <= 0.001) net = 0.001; if (f <= 0.000001) f = 0.000001
    mb = b / 1e6
    printf "%-24s %6.2f MB  %7.3f s (%7.3f s less start-up)  %8.1f MB/s   floor %8.1f MB/s   %5.1f%% of floor   peak %6.1f MB\n",
      l, mb, s, net, mb / net, mb / f, 100 * f / net, k / 1024 }'
}
echo "start-up of the program with the game: $startup s (peak $((startup_kb / 1024)) MB)"
line "BAF -> BCS (compile)" "$baf_bytes" "$compile" "$floor_baf" "$compile_kb"
line "  replacing its output" "$baf_bytes" "$compile_again" "$floor_baf" "$compile_again_kb"
line "BCS -> BAF (decompile)" "$bcs_bytes" "$decompile" "$floor_bcs" "$decompile_kb"
line "  replacing its output" "$bcs_bytes" "$decompile_again" "$floor_bcs" "$decompile_again_kb"
