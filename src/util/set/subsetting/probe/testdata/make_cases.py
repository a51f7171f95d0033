#!/usr/bin/env python3
"""Writes the case table for subset-probe: both algorithms, totals up to a
few hundred, subset sizes above and below the total, several frontend
indexes and ids, down sets with out-of-range and repeated entries.

  make_cases.py > cases.txt && reference.py < cases.txt > expected.txt
"""
import random

rng = random.Random(20261214)
fixed = [
    "deterministic 10 3 0 0 -",
    "deterministic 10 5 1 7 -",
    "deterministic 0 3 0 0 -",
    "deterministic 5 9 2 1 2,2,-1,5",
    "deterministic 4 2 1 3 0,1,2,3",
    "deterministic 7 3 -1 9223372036854775807 1",
    "deterministic 300 17 4294967299 -5 -",
    "grindle 7 10 0 0 -",
    "grindle 7 3 3 12 6,6,9",
    "grindle 1 1 0 0 -",
    "grindle 10 0 4 4 -",
    "grindle 300 299 123 18446744073 1,2,3,299,300,-4",
    "grindle 64 8 9 -1 0,0,63",
    "grindle 20 5 -3 1 -",
]
lines = list(fixed)
ids = [0, 1, 42, 2147483647, 2147483648, 4294967295, 9223372036854775807,
       -1, -9223372036854775808]
for _ in range(420):
    algo = rng.choice(["deterministic", "grindle"])
    T = rng.choice([rng.randint(1, 30), rng.randint(1, 400)])
    S = rng.choice([rng.randint(1, T), rng.randint(T, T + 40), rng.randint(1, 12)])
    F = rng.choice([rng.randint(0, 40), rng.randint(0, 10 ** 6), rng.randint(0, 2 ** 33)])
    if algo == "deterministic" and rng.random() < 0.1:
        F = -F
    ident = rng.choice(ids + [rng.randint(0, 2 ** 63 - 1), rng.randint(0, 2 ** 32)])
    k = rng.choice([0, 0, 1, 2, 5, T // 3, T])
    down = [rng.randint(-3, T + 3) for _ in range(k)]
    if down and rng.random() < 0.5:
        down += rng.sample(down, min(len(down), 3))
    rng.shuffle(down)
    lines.append("%s %d %d %d %d %s" % (algo, T, S, F, ident,
                                         ",".join(map(str, down)) or "-"))
print("\n".join(lines))
