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
# A mod in the later style of the TP2 language: header clauses in any order,
# variables, an included library of functions, expressions, byte patches at
# computed offsets, a file defined inline, a choice between subcomponents.
# It is installed and uninstalled, and the game's files are as they were.
mkdir -p latermod
cat > latermod/library.tpa <<'TPA'
// Raises a short field of the file being patched; gives the old value.
DEFINE_PATCH_FUNCTION raise_short INT_VAR offset = 0 by = 1 RET old BEGIN
  READ_SHORT offset old
  WRITE_SHORT offset old + by
END
TPA
cat > setup-latermod.tp2 <<'TP2'
VERSION ~1.0~
BACKUP ~latermod/backup~
SUPPORT ~demo@example.org~
ALWAYS
  INCLUDE ~%MOD_FOLDER%/library.tpa~
END

<<<<<<<< .../latermod/note.txt
Installed by %TP2_FILE_NAME%, component %COMPONENT_NUMBER%.
>>>>>>>>

BEGIN ~A stronger sword~ DESIGNATED 10
  OUTER_SET bonus = 2 * 3 - 1
  ACTION_IF GAME_IS ~bg2 tob~ AND FILE_EXISTS_IN_GAME ~sw1h01.itm~ THEN BEGIN
    COPY_EXISTING ~sw1h01.itm~ ~override~
      LPF raise_short INT_VAR offset = 0x1c by = bonus RET old END
      PATCH_IF old < 100 THEN BEGIN
        PATCH_PRINT ~%SOURCE_RES%: field 0x1c goes from %old% up by %bonus%~
      END
    BUT_ONLY
  END
  COPY ~.../latermod/note.txt~ ~override/latermod.txt~ EVALUATE_BUFFER

BEGIN ~A short note~ SUBCOMPONENT ~How long a note~
  COPY ~.../latermod/note.txt~ ~override/latershort.txt~
BEGIN ~A long note~ SUBCOMPONENT ~How long a note~
  COPY ~.../latermod/note.txt~ ~override/laterlong.txt~ EVALUATE_BUFFER
TP2
cp override/sw1h01.itm sword-before-later.itm
run --yes setup-latermod.tp2 </dev/null
cat override/latermod.txt
run --uninstall setup-latermod.tp2 </dev/null
cmp sword-before-later.itm override/sw1h01.itm && [[ ! -e override/latermod.txt && ! -e override/latershort.txt ]] &&
  echo "setup-latermod.tp2 installed and uninstalled: the game's files are as they were"
# The same game in the layout of an Enhanced Edition (string tables under
# lang/en_US/): detected as such, its strings, archives and scripts read.
cd "$root"
eegame=build/demo-game-ee
rm -rf "$eegame"
build/make_demo_game --ee "$eegame"
cd "$eegame"
mkdir -p out compiled
run --log ee.log --string 1 --strfind 'demo'
grep "Game type" ee.log
run --biff-get 'DEMOGUY' --out out
cp out/DEMOGUY.BCS original.bcs
run --out out out/DEMOGUY.BCS
run --out compiled out/DEMOGUY.baf
cmp original.bcs compiled/DEMOGUY.bcs && echo "Enhanced Edition layout: DEMOGUY.BCS decompiled and compiled again: the same bytes"
