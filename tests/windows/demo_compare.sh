#!/usr/bin/env bash
# Runs the demo's jobs (listing, strings, extraction, scripts, dialogue,
# strings added, a mod installed, rolled back and uninstalled) once with the
# Linux build and once with the Windows build under Wine, each on its own
# copy of the demo game, and checks that both leave the same files, byte for
# byte, and print the same messages.
#   demo_compare.sh LINUX_BUILD_DIR WINDOWS_BUILD_DIR
set -euo pipefail
linux_build=$(cd "$1" && pwd)
windows_build=$(cd "$2" && pwd)
export WINEDEBUG=${WINEDEBUG:--all}
work=$(mktemp -d "${TMPDIR:-/tmp}/korvo-demo-compare-XXXXXX")
trap 'rm -rf "$work"' EXIT

jobs() {
  local korvo=$1
  mkdir -p out compiled
  $korvo --list-biffs --list-files
  $korvo --string 1 --string 5 --strfind 'demo'
  $korvo --biff-get 'DEMOGUY' --out out
  $korvo --biff-type DLG --biff-str 'DemoTalk'
  $korvo --out out out/DEMOGUY.BCS
  $korvo --out compiled out/DEMOGUY.baf
  $korvo --out out --trans DEMOGUY.DLG
  $korvo --out compiled --transin out/DEMOGUY.TRA out/DEMOGUY.D
  $korvo --strapp 'A string added by the demo' --tlkout dialog.tlk --ftlkout dialogf.tlk
  $korvo --string 10
  # The demo mod's second component fails on purpose: status 4.
  local status=0
  $korvo --yes --tlkout dialog.tlk setup-demomod.tp2 </dev/null || status=$?
  echo "install status $status"
  cp Korvo.log Korvo-installed.log
  $korvo --uninstall setup-demomod.tp2 </dev/null
}

for side in linux windows; do
  mkdir -p "$work/$side"
  "$linux_build/make_demo_game" "$work/$side/game" >/dev/null
done
(cd "$work/linux/game" && jobs "$linux_build/korvo" >"$work/linux/stdout" 2>"$work/linux/stderr")
(cd "$work/windows/game" && jobs "wine $windows_build/korvo.exe" >"$work/windows/stdout" 2>"$work/windows/stderr")

# The banner names the program by its path, and the temporary archives live
# in each system's temporary directory: those lines differ by nature.
# The summary lines of long jobs give their time, which differs by nature.
normal() {
  grep -v -e '] Korvo version ' -e 'creating temp file$' -e 'removing temp file$' "$1" |
    sed -E 's/ in [0-9]+\.[0-9] s$/ in (time) s/'
}
status=0
for stream in stdout stderr; do
  if ! diff <(normal "$work/linux/$stream") <(normal "$work/windows/$stream") >"$work/$stream.diff"; then
    echo "The $stream of the demo's jobs differs between Linux and Windows:"
    head -n 40 "$work/$stream.diff"
    status=1
  fi
done
# A D file's header names the program that wrote it, by its path.
if ! diff -r -I '^// creator  : ' "$work/linux/game" "$work/windows/game" >"$work/files.diff"; then
  echo "The files the demo's jobs leave differ between Linux and Windows:"
  head -n 40 "$work/files.diff"
  status=1
fi
files=$(find "$work/linux/game" -type f | wc -l)
if [ "$status" -eq 0 ]; then
  echo "The demo's jobs gave the same $files files and the same messages on Linux and under Wine"
fi
exit "$status"
