#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-fuzz and runs one of them
# for a number of seconds on a seed corpus written by the test writers.
#
#   scripts/fuzz.sh TARGET [SECONDS] [extra libFuzzer options]
#
# TARGET is one of: key biff bifc tlk (binary readers), dlg, d, tra
# (dialogue), tp2 (installer), ids, bcs, baf (scripts), effects (items,
# spells, creatures and areas of the effect listing and --automate). The
# binary readers, dlg, bcs and effects are seeded from the test writers,
# with a file of every game's layout.
#
# The corpus grows in build-fuzz/corpus/TARGET across runs; crashing inputs
# land in build-fuzz/artifacts/TARGET/. Exits non-zero when the target found
# a crash.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
targets="key biff bifc tlk dlg d tra tp2 ids bcs baf effects"
target=${1:?usage: scripts/fuzz.sh TARGET [SECONDS]; targets: $targets}
seconds=${2:-60}
shift $(( $# >= 2 ? 2 : 1 ))
case " $targets " in *" $target "*) ;; *) echo "unknown target: $target (one of: $targets)" >&2; exit 2 ;; esac

build=$root/build-fuzz
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKORVO_FUZZ=ON -DKORVO_TESTS=OFF >/dev/null
cmake --build "$build" --target "fuzz_$target" fuzz_seeds -j"$(nproc)" >/dev/null

corpus=$build/corpus/$target
artifacts=$build/artifacts/$target
mkdir -p "$corpus" "$artifacts"
# The binary readers and the BCS reader start from valid images of every
# game; the text grammars start from nothing and find their way from the
# first bytes.
case $target in key|biff|bifc|tlk|dlg|bcs|effects) "$build/fuzz/fuzz_seeds" "$target" "$corpus" ;; esac

# Inputs past 1 MiB add nothing but time; the RSS limit catches any
# allocation sized by an unchecked field.
exec "$build/fuzz/fuzz_$target" -max_total_time="$seconds" -max_len=1048576 \
  -rss_limit_mb=1024 -malloc_limit_mb=512 -artifact_prefix="$artifacts/" "$@" "$corpus"
