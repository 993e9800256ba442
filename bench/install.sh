#!/bin/sh
# The cost of committing each component: an install of 200 components that
# add one string each to a DIALOG.TLK of 100,000 strings (and a DIALOGF.TLK
# as large), timed against a plain copy of the table.
# Usage: bench/install.sh path/to/korvo [work-directory]
set -eu
korvo=$(realpath "$1")
work=${2:-$(mktemp -d)}
mkdir -p "$work"
cd "$work"
rm -rf game && mkdir -p game/mod game/override && cd game
python3 - <<'PY'
import struct
def tlk(n, tag):
    texts = [("%s string number %d" % (tag, i)).encode() for i in range(n)]
    head = b"TLK V1  " + struct.pack("<HII", 0, n, 18 + 26 * n)
    entries, data, at = [], [], 0
    for t in texts:
        entries.append(struct.pack("<H8sIIII", 1, b"", 0, 0, at, len(t)))
        data.append(t)
        at += len(t)
    return head + b"".join(entries) + b"".join(data)
open("dialog.tlk", "wb").write(tlk(100000, "male"))
open("dialogf.tlk", "wb").write(tlk(100000, "female"))
open("chitin.key", "wb").write(b"KEY V1  " + struct.pack("<IIII", 0, 0, 24, 24))
open("mod/item.itm", "wb").write(b"ITM V1  " + bytes(0x72 - 8))
with open("setup-bench.tp2", "w") as f:
    f.write("BACKUP ~mod/backup~\nAUTHOR ~bench~\n")
    for i in range(200):
        f.write("BEGIN ~Component %d~\n  COPY ~mod/item.itm~ ~override/c%d.itm~\n    SAY NAME1 ~New string %d~\n" % (i, i, i))
PY
start=$(date +%s.%N)
cp dialog.tlk ../copy.tlk
copied=$(date +%s.%N)
# What one commit cannot go below: both tables written anew and put on disk.
cp dialog.tlk ../copy.tlk && cp dialogf.tlk ../copyf.tlk && sync ../copy.tlk ../copyf.tlk
floor=$(date +%s.%N)
"$korvo" --yes setup-bench.tp2 > ../install.out
done_at=$(date +%s.%N)
python3 - "$start" "$copied" "$floor" "$done_at" <<'PY'
import sys
start, copied, floor, done = map(float, sys.argv[1:])
install = done - floor
print("plain cp of DIALOG.TLK: %.1f ms" % ((copied - start) * 1000))
print("cp of both tables and a sync: %.1f ms" % ((floor - copied) * 1000))
print("install of 200 components: %.2f s, %.1f ms per component" % (install, install / 200 * 1000))
PY
grep -c "SUCCESSFULLY INSTALLED" ../install.out | sed 's/^/components installed: /'
