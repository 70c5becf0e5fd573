#!/usr/bin/env python3
"""Writes the hand-made seeds of the game fuzz target into fuzz/seeds/game/: whole campaigns played through,
which the fuzzer would take long to find by itself. The target reads its choices with FuzzedDataProvider,
which takes integers from the end of the input, most significant byte first; so a seed is its list of
choices, encoded back to front. The steps below follow the order in which game_fuzz.cpp reads them: change
one and the other together. Usage: fuzz/game_seeds.py (no arguments)."""
import os
import sys

OP = dict(join=0, upgrade=1, commands=2, tick=4, jump=6, closeorraw=7, teardown=8, drained=9)
LETTERS = "udlrUDLRsm"


class Seed:
    def __init__(self):
        self.tail = []  # bytes in the order they are consumed

    def int(self, value, lo, hi):
        span, value = hi - lo, value - lo
        assert 0 <= value <= span
        n = (span.bit_length() + 7) // 8
        self.tail += list(value.to_bytes(n, "big")) if n else []

    def u(self, value, bits):
        self.int(value, 0, (1 << bits) - 1)

    def bool(self, b):
        self.u(1 if b else 0, 8)

    def data(self):
        return bytes(reversed(self.tail))


class Game:
    """One input: the connections the target would see as live, in its own order."""

    def __init__(self, seed, small=None):
        self.s = Seed()
        self.s.u(seed, 32)
        self.s.bool(small is not None)
        if small:
            self.s.int(len(small), 1, 3)
            for w in small:
                self.s.int(w, 1, 6)
        self.live = []  # names of live connections, oldest first
        self.pids = 0

    def pick(self, name):
        self.s.int(self.live.index(name), 0, len(self.live) - 1)

    def op(self, name):
        self.s.int(OP[name], 0, 9)

    def join(self, name):
        self.op("join")
        self.s.u(len(self.live) + 1, 16)
        self.live.append(name)
        self.pids += 1

    def drained(self, name, closes=True):
        self.op("drained")
        self.pick(name)
        if closes:
            self.live.remove(name)

    def upgrade(self, name, pidindex):
        self.op("upgrade")
        self.s.u(0, 32)
        self.s.bool(True)
        self.s.int(pidindex, 0, self.pids - 1)
        self.live.append(name)

    def keys(self, name, letters):
        self.op("commands")
        self.pick(name)
        self.s.int(len(letters), 1, 4)
        for c in letters:
            self.s.int(LETTERS.index(c), 0, 10)
            self.s.u(0x12345678, 32)

    def tick(self, kind=1, extra=None):
        self.op("tick")
        self.s.int(kind, 0, 7)
        if extra:
            extra(self.s)

    def jumpexit(self, name, dx=500, dy=500):
        self.op("jump")
        self.pick(name)
        self.s.bool(True)
        self.s.int(dx, 0, 999)
        self.s.int(dy, 0, 999)

    def level(self, names):
        """Every named player starts, is spawned, reaches the exit twice and gets its "w"."""
        for n in names:
            self.keys(n, "s")
        self.tick()
        for _ in range(2):
            for n in names:
                self.jumpexit(n)
            self.tick()

    def data(self):
        return self.s.data()


def campaign(levels, small=None, players=1):
    g = Game(7, small)
    names = ["p%d" % i for i in range(players)]
    for i, n in enumerate(names):
        g.join("j" + n)
        g.drained("j" + n)
        g.upgrade(n, i)
    for _ in range(levels):
        g.level(names)
    for n in names:  # the campaign is over: the "w" is out, so each connection closes
        g.drained(n)
    g.upgrade("again", 0)  # and starts again at the first level
    g.keys("again", "s")
    g.tick()
    return g.data()


def onefinishes():
    """Three players in one small room, one after the other reaching the exit twice while the others play on
    and see it go."""
    g = Game(5, [2, 2])
    names = ["p0", "p1", "p2"]
    for i, n in enumerate(names):
        g.join("j" + n)
        g.drained("j" + n)
        g.upgrade(n, i)
        g.keys(n, "s")
    g.tick()
    for n in ["p1", "p0", "p2"]:
        for _ in range(2):
            g.jumpexit(n)
            g.tick()
    return g.data()


def clock():
    """A moving player under every kind of clock step: on time, late, early, set back, leaps of centuries."""
    g = Game(11, [6])
    g.join("j")
    g.drained("j")
    g.upgrade("p", 0)
    g.keys("p", "sru")
    g.tick()
    g.tick(2, lambda s: s.int(1000000, -2000000, 2000000))
    g.tick(3, lambda s: s.u(1500, 16))
    g.tick(4, lambda s: s.u(300, 16))
    g.tick(5, lambda s: s.int(-(1 << 31), -(1 << 31), (1 << 31) - 1))
    g.keys("p", "RUld")
    g.tick(6, lambda s: s.int((1 << 63) - 1, 0, (1 << 63) - 1))
    g.tick(7, lambda s: s.bool(True))
    g.tick(0)
    g.keys("p", "m")
    g.tick(1)
    return g.data()


def main():
    if len(sys.argv) != 1:
        print("game_seeds.py: no arguments expected\nusage: fuzz/game_seeds.py", file=sys.stderr)
        return 2
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "seeds", "game")
    os.makedirs(out, exist_ok=True)
    seeds = {
        "real_campaign": campaign(7),
        "small_campaign_two_players": campaign(3, small=[2, 3, 2], players=2),
        "one_finishes": onefinishes(),
        "clock": clock(),
    }
    for name, data in seeds.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
