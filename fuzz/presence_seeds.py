#!/usr/bin/env python3
"""Writes the hand-made seeds of the presence fuzz target into fuzz/seeds/presence/: whole messages of each
kind, which the fuzzer then cuts and bends. The target takes its channel from the input's last byte (0 to 6
a level's, 7 the beats', 8 another) and the message from the rest; the layout is presence.h's. Usage:
fuzz/presence_seeds.py (no arguments)."""
import os
import struct

SIZES = [10, 16, 21, 25, 30, 35, 40]
BEAT = 255


def message(level, records, online=3, process=2, campaign=0x0123456789ABCDEF):
    head = struct.pack(">BBHIQQ", 1, level, len(records), online, process, campaign)
    return head + b"".join(struct.pack(">IiiiiB", *r) for r in records)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out = os.path.join(here, "seeds", "presence")
    os.makedirs(out, exist_ok=True)
    w = SIZES[6] * 1000
    seeds = {
        "beat": message(BEAT, []) + bytes([7]),
        "level1": message(0, [(5, 1500, 1500, 2500, 0, 0), (100, 4900, 5100, 0, -2500, 3),
                              (70000, 0, 0, 0, 0, 0)]) + bytes([0]),
        "corners": message(6, [(1, 0, 0, 0, 0, 1), (2, w - 1, w - 1, 2500, 2500, 2),
                               (3, 19999, 20001, -2147483648, 2147483647, 3)]) + bytes([6]),
        "emptied": message(2, []) + bytes([2]),
        "ownbeat": message(BEAT, [], process=1) + bytes([7]),
        "otherchannel": message(0, [(5, 1500, 1500, 0, 0, 0)]) + bytes([3]),
    }
    for name, data in seeds.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
