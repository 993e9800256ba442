#!/usr/bin/env python3
# Generator for the dialogue benchmark: a game directory (an empty CHITIN.KEY,
# a DIALOG.TLK of N strings, the IDS tables the trigger and action checks
# need) and a D file of 5,000 states holding 20,000 strings, half of them
# equal to DIALOG.TLK entries and half new (each new text used twice).
#
#   dialogue_gen.py DIR STRINGS    writes DIR/chitin.key, DIR/dialog.tlk,
#                                  DIR/override/*.IDS and DIR/bench.d

import os
import struct
import sys

STATES = 5000


def tlk_text(i):
    return "Benchmark string %d, a line about the length of a spoken reply." % i


def write_tlk(path, count):
    texts = [tlk_text(i).encode() for i in range(count)]
    header = b"TLK V1  " + struct.pack("<HII", 0, count, 18 + 26 * count)
    entries = bytearray()
    offset = 0
    for t in texts:
        entries += struct.pack("<H8sIIII", 7, b"", 0, 0, offset, len(t))
        offset += len(t)
    with open(path, "wb") as f:
        f.write(header)
        f.write(entries)
        f.write(b"".join(texts))


def write_ids(directory):
    tables = {
        "TRIGGER.IDS": ["0x4023 True()", "0x400F Global(S:Name*,S:Area*,I:Value*)"],
        "ACTION.IDS": ["30 SetGlobal(S:Name*,S:Area*,I:Value*)"],
        "OBJECT.IDS": ["0 NOTHING", "1 Myself"],
    }
    for name, lines in tables.items():
        with open(os.path.join(directory, name), "w") as f:
            f.write("IDS V1.0\n" + "\n".join(lines) + "\n")


def write_d(path, count):
    # Four strings per state: the text and three replies. Even slots reuse a
    # table entry spread over the whole table; odd slots are new texts, each
    # appearing in two states so that the queue is searched as well.
    def text(state, slot):
        n = state * 4 + slot
        if n % 2 == 0:
            return tlk_text((n * 7919) % count)
        return "New benchmark text %d." % ((n // 2) % STATES)

    out = ["BEGIN ~BENCH~\n"]
    for s in range(STATES):
        nxt = (s + 1) % STATES
        out.append("IF ~Global(\"b%d\",\"GLOBAL\",0)~ THEN BEGIN s%d\n  SAY ~%s~\n" % (s % 97, s, text(s, 0)))
        out.append("  IF ~~ THEN REPLY ~%s~ DO ~SetGlobal(\"b%d\",\"GLOBAL\",1)~ GOTO s%d\n" % (text(s, 1), s % 97, nxt))
        out.append("  IF ~True()~ THEN REPLY ~%s~ GOTO s%d\n" % (text(s, 2), (s * 31) % STATES))
        out.append("  IF ~~ THEN REPLY ~%s~ EXIT\nEND\n\n" % text(s, 3))
    with open(path, "w") as f:
        f.write("".join(out))


def main():
    directory, count = sys.argv[1], int(sys.argv[2])
    os.makedirs(os.path.join(directory, "override"), exist_ok=True)
    with open(os.path.join(directory, "chitin.key"), "wb") as f:
        f.write(b"KEY V1  " + struct.pack("<IIII", 0, 0, 24, 24))
    write_tlk(os.path.join(directory, "dialog.tlk"), count)
    write_ids(os.path.join(directory, "override"))
    write_d(os.path.join(directory, "bench.d"), count)


if __name__ == "__main__":
    main()
