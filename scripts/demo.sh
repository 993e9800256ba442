#!/usr/bin/env bash
# Builds Korvo, makes the bundled demo game (build/demo-game) and runs Korvo's
# main jobs on it: listings, strings, extraction, scripts, dialogue, and
# installing and uninstalling a small mod.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
root=$(pwd)
game=build/demo-game
rm -rf "$game"
build/make_demo_game "$game"
cd "$game"
run() {
  echo
  echo "\$ korvo $*"
  "$root/build/korvo" "$@"
}
mkdir -p out
run --list-biffs --list-files
run --string 1 --string 5 --strfind 'demo'
run --biff-get 'DEMOGUY' --out out
run --biff-type DLG --biff-str 'DemoTalk'
cp out/DEMOGUY.BCS original.bcs
run --out out out/DEMOGUY.BCS
mkdir -p compiled
run --out compiled out/DEMOGUY.baf
cmp original.bcs compiled/DEMOGUY.bcs && echo "DEMOGUY.BCS decompiled and compiled again: the same bytes"
run --out out --trans DEMOGUY.DLG
run --out compiled --transin out/DEMOGUY.TRA out/DEMOGUY.D
cmp out/DEMOGUY.DLG compiled/DEMOGUY.DLG && echo "DEMOGUY.DLG decompiled and compiled again: the same bytes"
run --strapp 'A string added by the demo' --tlkout dialog.tlk --ftlkout dialogf.tlk
run --string 10
# Installing a mod: the first component goes in (backing up what it
# overwrites), the second fails and is rolled back; then both are removed
# again and the game's files are as they were.
cp override/sw1h01.itm sword-before.itm
run --yes --tlkout dialog.tlk setup-demomod.tp2 </dev/null
cat Korvo.log
run --uninstall setup-demomod.tp2 </dev/null
cmp sword-before.itm override/sw1h01.itm && [[ ! -e override/dmring.itm ]] &&
  echo "setup-demomod.tp2 installed and uninstalled: the game's files are as they were"
