#!/usr/bin/env bash
# Builds Korvo, makes the bundled demo game (build/demo-game) and runs Korvo's
# main jobs on it: listings, strings, extraction, scripts and dialogue.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
game=build/demo-game
rm -rf "$game"
build/tests/support/make_demo_game "$game"
k=build/korvo
cd "$game"
run() { echo; echo "\$ korvo $*"; "../korvo" "$@"; }
run --list-biffs
run --list-files
run --string 0 --string 1
run --strfind 'demo'
mkdir -p out
run --biff-get '.*\.ITM' --out out
run --biff-type DLG --biff-str 'Hello'
