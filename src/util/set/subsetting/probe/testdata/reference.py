#!/usr/bin/env python3
"""A second, separate reading of the two subsetting algorithms.

Reads the same case lines as subset-probe (ALGORITHM TOTAL SIZE INDEX
FRONTEND_ID DOWN) and prints the subsets the same way. Written from the
algorithms' description alone, with Python's unbounded integers masked
explicitly, so that the golden file it produces checks the C++ code.

  reference.py < cases.txt > expected.txt
"""
import math
import sys

M32 = (1 << 32) - 1
M64 = (1 << 64) - 1


# ---- minimal-standard generator ----
class MinStd:
    def __init__(self, s):
        s &= 0x7FFFFFFF
        if s == 0 or s == 0x7FFFFFFF:
            s = 1
        self.state = s

    def advance(self):
        p = self.state * 16807
        st = ((p >> 31) + (p & 0x7FFFFFFF)) & M32
        if st > 0x7FFFFFFF:
            st -= 0x7FFFFFFF
        self.state = st

    def unbiased_uniform(self, n):
        assert 0 <= n <= 2147483645
        if n == 0:
            self.advance()
            return 0
        r = 2147483645 % n
        self.advance()
        while self.state <= r:
            self.advance()
        return self.state % n


def seeded_shuffle(lst, seed):
    g = MinStd(seed & M32)  # the generator keeps 31 of the 32 bits
    for i in range(1, len(lst)):
        j = g.unbiased_uniform(i + 1)
        lst[i], lst[j] = lst[j], lst[i]


def stripe(T, S):
    n = T // S
    step = S * n
    out = [-1] * T
    b = 0
    for v in range(T - 1, -1, -1):
        while out[b] != -1:
            b = (b + 1) % T
        out[b] = v
        b = (b + step) % T
    return out


def shuffled(T, S, F, ident):
    n = T // S
    cycle = F // n
    seed_a = (cycle + ident) & M64
    st = stripe(T, S)
    rot = ((((S * n) & M32) * (seed_a & M32)) & M32) % (T & M32)
    out = [st[(i + rot) % T] for i in range(T)]
    head = out[: S * n]
    tail = out[S * n :]
    seeded_shuffle(head, seed_a)
    seeded_shuffle(tail, (F + ident) & M64)
    return head + tail


def rebalance(groups, count):
    n = len(groups)
    base = count // n
    extra = count % n
    spill = []
    for g in groups:
        over = len(g) - base
        if over > 0 and extra > 0:
            over -= 1
            extra -= 1
        while over > 0:
            spill.append(g.pop())
            over -= 1
    for g in groups:
        need = base - len(g)
        if need >= 0:
            take = min(need, len(spill))
            if take:
                g.extend(spill[len(spill) - take :])
                del spill[len(spill) - take :]
    for g in groups:
        while spill and len(g) == base:
            g.append(spill.pop())
    return groups


def deterministic(T, S, F, ident, down_list, frac=None):
    if T <= 0 or S <= 0:
        return []
    if S > T:
        S = T
    F &= M32
    down = {d for d in down_list if 0 <= d < T}
    perm = shuffled(T, S, F, ident)
    n = T // S
    groups = [[] for _ in range(n)]
    assigned = set()
    for g in range(n):
        for j in range(S):
            b = perm[g * S + j]
            if b not in down:
                groups[g].append(b)
                assigned.add(b)
    count = len(assigned)
    sizes = [len(g) for g in groups]
    if max(sizes) - min(sizes) > 1:
        rebalance(groups, count)
    f = 0.1 if frac is None else min(1.0, max(0.0, frac))
    want = int(f * S)
    if want < 1:
        want = 1
    if want > count:
        want = count
    k = F % n
    result = list(groups[k])
    if len(result) < want:
        for m in range(1, n):
            for b in groups[(k + m) % n]:
                if len(result) >= want:
                    break
                result.append(b)
            if len(result) >= want:
                break
    if not result:
        for pos in range(S * n, T):
            if perm[pos] not in down:
                result = [perm[pos]]
                break
    return result


# ---- Grindle ----
MULT = 6364136223846793005
INC = 1442695040888963407


class PCG:
    def __init__(self, s):
        self.state = (((s + INC) & M64) * MULT + INC) & M64

    def u32(self):
        self.state = (self.state * MULT + INC) & M64
        x = (((self.state >> 18) ^ self.state) >> 27) & M32
        r = self.state >> 59
        return ((x >> r) | (x << ((32 - r) % 32))) & M32


def uniform(rng, lo, hi):
    r = hi - lo
    x = rng.u32()
    c = (r + 1) & M32
    if r & c == 0:
        return lo + (x & r)
    m = x * c
    if (m & M32) >= c:
        return lo + (m >> 32)
    t = ((1 << 32) - c) % c
    while (m & M32) < t:
        x = rng.u32()
        m = x * c
    return lo + (m >> 32)


def pcg_shuffle(rng, n, swap):
    if n <= 1:
        return
    for i in range(n - 1):
        j = uniform(rng, i, n - 1)
        if j != i:
            swap(i, j)


def rev32(x):
    return int("{:032b}".format(x & M32)[::-1], 2)


def rev64(x):
    return int("{:064b}".format(x & M64)[::-1], 2)


def block_order(n):
    c = math.ceil(math.log2(n))
    if c >= 32:
        return []
    out = []
    for j in range(1 << c):
        r = (rev32(j) >> (32 - c)) if c > 0 else 0
        if r < n:
            out.append(r)
    return out


COLUMNS = [0, 8, 4, 2, 6, 1, 9, 5, 3, 7]


def layout(T, down_list, nblocks, seed):
    size = nblocks * 10
    backends = list(range(size))
    unhealthy = {d for d in down_list if 0 <= d < T}
    u = len(unhealthy)
    ring = sorted(
        [(rev64(d), d) for d in down_list if 0 <= d < T - u], key=lambda e: e[0]
    )
    free = [True] * len(ring)
    for i in range(T - 1, T - u - 1, -1):
        if i in unhealthy:
            continue
        pos = rev64(i)
        c = len(ring)
        for idx, e in enumerate(ring):
            if e[0] >= pos:
                c = idx
                break
        pick = next((k for k in range(c, len(ring)) if free[k]), None)
        if pick is None:
            pick = next(k for k in range(len(ring)) if free[k])
        other = ring[pick][1]
        backends[i], backends[other] = backends[other], backends[i]
        free[pick] = False
    rng = PCG(seed)
    for blk in range(nblocks):
        def swap(a, b, blk=blk):
            x, y = blk * 10 + a, blk * 10 + b
            backends[x], backends[y] = backends[y], backends[x]
        pcg_shuffle(rng, 10, swap)
    return backends, unhealthy


def grindle(T, S, F, ident, down_list):
    if T <= 0 or S <= 0:
        return []
    if F < 0:
        return []
    ident &= M64
    nblocks = math.ceil(T / 10)
    seed = (ident + F // 10) & 0x7FFFFFFF
    col = COLUMNS[F % 10]
    off = ((rev32(seed) * nblocks) & M64) >> 32
    blocks = block_order(nblocks)
    backends, unhealthy = layout(T, down_list, nblocks, seed)
    result = []
    considered = 0
    for k in range(col, col + 10):
        for l in range(off, off + len(blocks)):
            if considered >= S:
                return result
            b = backends[(k % 10) + blocks[l % len(blocks)] * 10]
            if b >= T:
                continue
            if b not in unhealthy:
                result.append(b)
            considered += 1
    return result


def main():
    for line in sys.stdin:
        f = line.split()
        algo, T, S, F, ident = f[0], int(f[1]), int(f[2]), int(f[3]), int(f[4])
        down = [] if f[5] == "-" else [int(x) for x in f[5].split(",")]
        if algo == "deterministic":
            r = deterministic(T, S, F, ident, down)
        else:
            r = grindle(T, S, F, ident, down)
        print(" ".join(str(b) for b in r))


if __name__ == "__main__":
    main()
