#!/usr/bin/env bash
# Resource benchmark: builds a game at the scale of a full current install
# (62,000 resources in 189 archives, 23 of them compressed with 8 KiB chunks,
# about 1.4 GB; a DIALOG.TLK of 103,000 strings) in a temporary directory,
# times the resource commands of the built program against plain floors
# measured in the same run, and prints one line per measurement.
#
#   bench/resources.sh            build in build-bench (Release) and run
#   KORVO=path/to/korvo bench/resources.sh   use an already built program
#   SKIP_EXTRACT=1 bench/resources.sh        leave out the extraction of every
#                                            resource (the slowest step)
#   RUNS=N                                   best of N runs (default 5)
#
# Floors: cat of chitin.key and dialog.tlk; cp of the extracted bytes; the
# compressed archives' chunks inflated with bare zlib by the generator.
# Needs about 4 GB of free space under $TMPDIR (else /tmp). Not a test: it
# reports, it does not fail on a slow machine.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$root/build-bench}
runs=${RUNS:-5}

if [[ -z ${KORVO:-} ]]; then
  mkdir -p "$build"
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKORVO_BENCH=ON -DKORVO_TESTS=OFF \
    >"$build/bench-build.log" 2>&1
  cmake --build "$build" --target korvo -j"$(nproc)" >>"$build/bench-build.log" 2>&1 ||
    { echo "building korvo failed; see $build/bench-build.log"; exit 1; }
  KORVO=$build/korvo
fi
# The generator comes from the top-level build when it offers KORVO_BENCH,
# else from the bench directory on its own.
mkdir -p "$build"
if cmake --build "$build" --target korvo_bench_game -j"$(nproc)" >>"$build/bench-build.log" 2>&1; then
  generator=$build/bench/korvo_bench_game
else
  cmake -S "$root/bench" -B "$build/bench-standalone" -DCMAKE_BUILD_TYPE=Release \
    >>"$build/bench-build.log" 2>&1
  cmake --build "$build/bench-standalone" -j"$(nproc)" >>"$build/bench-build.log" 2>&1
  generator=$build/bench-standalone/korvo_bench_game
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/korvo-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
game=$work/game
echo "generating the game in $game"
"$generator" generate "$game" | sed 's/^/  /'
tlk_bytes=$(stat -c %s "$game/dialog.tlk")

# measure NAME COMMAND...: the best wall time of $runs runs (taken with the
# shell's microsecond clock, so short commands are timed too) into
# SECONDS_<NAME>, and the peak RSS (KiB) of one more run under /usr/bin/time
# into RSS_<NAME> when MEASURE_RSS is set. Output goes to $work/NAME.out, or
# to $OUTPUT (the floors send theirs to /dev/null).
measure() {
  local name=$1 best="" i start end t
  shift
  for ((i = 0; i < runs; i++)); do
    start=$EPOCHREALTIME
    "$@" >"${OUTPUT:-$work/$name.out}" 2>&1 || { echo "FAILED: $*"; return 1; }
    end=$EPOCHREALTIME
    t=$(awk -v a="$start" -v b="$end" 'BEGIN{printf "%.4f", b - a}')
    if [[ -z $best ]] || awk "BEGIN{exit !($t < $best)}"; then best=$t; fi
  done
  printf -v "SECONDS_$name" '%s' "$best"
  if [[ -n ${MEASURE_RSS:-} ]]; then
    /usr/bin/time -f "%M" -o "$work/time.txt" "$@" >/dev/null 2>&1
    printf -v "RSS_$name" '%s' "$(tail -n 1 "$work/time.txt")"
  fi
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN{ if (b <= 0) b = 0.0001; printf "%.2f", a / b }'; }

report() {  # report LABEL SECONDS FLOOR_LABEL FLOOR_SECONDS TARGET|"" [RSS]
  local r verdict=""
  r=$(ratio "$2" "$4")
  if [[ -n $5 ]]; then
    verdict="(target $5x) ok"
    awk "BEGIN{exit !($r > $5)}" && verdict="(target $5x) OVER"
  fi
  printf '%-36s %9.4f s   %-30s %9.4f s   %7sx %-18s' "$1" "$2" "$3" "$4" "$r" "$verdict"
  [[ -n ${6:-} ]] && printf ' peak %d MiB' "$(($6 / 1024))"
  printf '\n'
}

cd "$work"
# Warm the page cache the same way for the floors and the program.
cat "$game/chitin.key" "$game/dialog.tlk" "$game"/data/* >/dev/null

OUTPUT=/dev/null measure cat cat "$game/chitin.key" "$game/dialog.tlk"
MEASURE_RSS=1 measure context "$KORVO" --game "$game" --string 5

runs_saved=$runs
runs=1
rm -rf "$work/out" && mkdir "$work/out"
if [[ -n ${SKIP_EXTRACT:-} ]]; then
  # Quick mode: only the DLG files, which the search floor reads.
  "$KORVO" --game "$game" --biff-get '.*\.DLG' --out "$work/out" >/dev/null 2>&1
  SECONDS_extract=0 SECONDS_cp=0
else
  echo "extracting every resource (the longest step)"
  measure extract "$KORVO" --game "$game" --biff-get '.*' --out "$work/out"
  rm -rf "$work/copy"
  measure cp cp -r "$work/out" "$work/copy"
  rm -rf "$work/copy"
fi
extracted=$(find "$work/out" -type f | wc -l)
# Peak memory of extraction from a second run over a tenth of the resources
# (the names starting with W, the sounds), into a fresh directory.
mkdir -p "$work/out-rss"
/usr/bin/time -f "%M" -o "$work/time.txt" "$KORVO" --game "$game" --biff-get 'W' --out "$work/out-rss" >/dev/null 2>&1
RSS_extract=$(tail -n 1 "$work/time.txt")
rm -rf "$work/out-rss"
runs=$runs_saved

mapfile -t bifc_names <"$game/bench/bifc-names.txt"
bifc_args=()
for n in "${bifc_names[@]}"; do bifc_args+=(--biff-get "$n"); done
mkdir -p "$work/out-bifc"
MEASURE_RSS=1 measure bifc "$KORVO" --game "$game" --out "$work/out-bifc" --log "$work/bifc.log" "${bifc_args[@]}"
"$generator" inflate "$game" >"$work/zlib.txt"
zlib_wall=$(awk '/^wall_seconds/{print $2}' "$work/zlib.txt")
zlib_cpu=$(awk '/^cpu_seconds/{print $2}' "$work/zlib.txt")
# The program's own processor time for inflation, from the timing report.
korvo_inflate_cpu=$(awk '/uncompress BIFC/{print $(NF-1)}' "$work/bifc.log" | head -1)

MEASURE_RSS=1 measure strapp "$KORVO" --game "$game" --strapp "A string appended by the benchmark" --tlkout "$work/new.tlk"
measure tlkcp cp "$game/dialog.tlk" "$work/copy.tlk"

MEASURE_RSS=1 measure search "$KORVO" --game "$game" --biff-type DLG --biff-str KORVOBENCH
matches=$(grep -c 'matches' "$work/search.out" || true)
OUTPUT=/dev/null measure dlgcat sh -c "cat '$work'/out/*.DLG"

echo
echo "extracted $extracted resources; the search matched $matches DLG files"
echo
report "context + --string 5" "$SECONDS_context" "cat KEY + TLK" "$SECONDS_cat" 3 "$RSS_context"
if [[ -z ${SKIP_EXTRACT:-} ]]; then
  report "--biff-get of every resource" "$SECONDS_extract" "cp of the extracted files" "$SECONDS_cp" 2 "$RSS_extract"
fi
# The compressed archives alone: the run's time less the context's.
bifc_only=$(awk -v a="$SECONDS_bifc" -v b="$SECONDS_context" 'BEGIN{printf "%.4f", (a > b ? a - b : 0)}')
report "inflating the BIFC archives (wall)" "$bifc_only" "bare zlib (wall)" "$zlib_wall" 1.3 "$RSS_bifc"
if [[ -n $korvo_inflate_cpu ]]; then
  report "inflating the BIFC archives (cpu)" "$korvo_inflate_cpu" "bare zlib (cpu)" "$zlib_cpu" 1.3
fi
report "--strapp with --tlkout" "$SECONDS_strapp" "cat KEY + TLK" "$SECONDS_cat" "" "$RSS_strapp"
report "--strapp with --tlkout" "$SECONDS_strapp" "cp of dialog.tlk" "$SECONDS_tlkcp" ""
report "--biff-type DLG --biff-str" "$SECONDS_search" "cat of the DLG files" "$SECONDS_dlgcat" "" "$RSS_search"
# The DLG files of the compressed archives cannot be read without inflating
# those archives: the fair floor adds the bare-zlib time.
search_floor=$(awk -v a="$SECONDS_dlgcat" -v b="$zlib_wall" 'BEGIN{printf "%.4f", a + b}')
report "--biff-type DLG --biff-str" "$SECONDS_search" "cat of the DLGs + bare zlib" "$search_floor" ""
echo
max_rss=0
for v in RSS_context RSS_extract RSS_bifc RSS_strapp RSS_search; do
  [[ -n ${!v:-} ]] || continue
  ((${!v} > max_rss)) && max_rss=${!v}
done
limit=$((3 * tlk_bytes / 1024))
printf 'peak memory %d MiB; limit 3 x dialog.tlk = %d MiB: %s\n' "$((max_rss / 1024))" \
  "$((limit / 1024))" "$( ((max_rss < limit)) && echo ok || echo OVER)"
