#!/usr/bin/env bash
# Dialogue benchmark: compiles a D file of 5,000 states and 20,000 new and
# reused strings against a DIALOG.TLK of 103,000 strings and of 10,000
# strings, then decompiles the result, beside the time the program needs just
# to read the same game files. Prints one line per measurement (the best of
# RUNS runs, wall-clock seconds) and the compiler's own timing report.
#
#   bench/dialogue.sh            build in build-bench (Release) and run
#   KORVO=path/to/korvo bench/dialogue.sh   use an already built program
#
# Not a test: it reports, it does not fail on a slow machine.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$root/build-bench}
runs=${RUNS:-3}

if [[ -z ${KORVO:-} ]]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKORVO_TESTS=OFF >/dev/null
  cmake --build "$build" --target korvo -j"$(nproc)" >/dev/null
  KORVO=$build/korvo
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/korvo-dialogue-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT

# The best wall-clock time of $runs runs of a command, in seconds.
best() {
  local best_time="" t
  for ((i = 0; i < runs; i++)); do
    local start end
    start=$(date +%s.%N)
    "$@" >/dev/null 2>&1
    end=$(date +%s.%N)
    t=$(echo "$end - $start" | bc)
    if [[ -z $best_time ]] || (($(echo "$t < $best_time" | bc))); then best_time=$t; fi
  done
  printf '%.3f' "$best_time"
}

for strings in 103000 10000; do
  game=$work/game-$strings
  python3 "$root/bench/dialogue_gen.py" "$game" "$strings"
  out=$game/out
  mkdir -p "$out" "$out/d"
  cd "$game"
  read_time=$(best "$KORVO" --game . --nogame --tlkin dialog.tlk)
  load_time=$(best "$KORVO" --game .)
  cat_time=$(best cat chitin.key dialog.tlk bench.d)
  compile_time=$(best "$KORVO" --game . bench.d --out "$out")
  dlg_size=$(stat -c %s "$out/BENCH.DLG")
  decompile_time=$(best "$KORVO" --game . "$out/BENCH.DLG" --out "$out/d")
  echo "DIALOG.TLK of $strings strings, bench.d of $(stat -c %s bench.d) bytes:"
  echo "  read the files (cat)                   ${cat_time} s"
  echo "  load DIALOG.TLK only (--nogame)        ${read_time} s"
  echo "  load the game                          ${load_time} s"
  echo "  compile bench.d to BENCH.DLG           ${compile_time} s  ($dlg_size bytes)"
  echo "  decompile BENCH.DLG to D               ${decompile_time} s"
  "$KORVO" --game . bench.d --out "$out" --log "$game/compile.log" >/dev/null 2>&1
  grep -E 'TOTAL|parsing .d files|process .D files|preprocess|process actions|resolve (strings|labels)|find local string|strings to add|saving files' \
    "$game/compile.log" | sed 's/^/    /'
  # The text index is built on the first string looked up: a D file of one
  # string shows that fixed cost, so that what remains is the cost per string.
  echo 'BEGIN ~ONE~ IF ~~ THEN BEGIN s SAY ~one new string~ IF ~~ THEN EXIT END' >one.d
  "$KORVO" --game . one.d --out "$out" --log "$game/one.log" >/dev/null 2>&1
  echo "  one string only (the index's fixed cost):"
  grep -E 'find local string' "$game/one.log" | sed 's/^/    /'
  cd "$root"
done
