# numpy's figure for the state-graph estimate: the same jittered collapse of the append of
# (0.5, 1, 0) and (0.5, -1, 0) (mean coherence 0, sigma 1), 1,000,000 samples in basis x,
# with vectorised polar draws and rejection of coherences outside the unit disc.
import sys
import time

import numpy as np

N = 1_000_000
P = 0.5


def estimate(rng):
    re = np.empty(N)
    todo = np.arange(N)
    while todo.size:
        u = rng.uniform(-1, 1, todo.size)
        v = rng.uniform(-1, 1, todo.size)
        w = u * u + v * v
        ok = (w > 0) & (w < 1)
        f = np.sqrt(-2 * np.log(w[ok]) / w[ok])
        cre, cim = u[ok] * f, v[ok] * f
        inside = cre * cre + cim * cim <= 1
        idx = todo[ok][inside]
        re[idx] = cre[inside]
        rest = np.ones(todo.size, dtype=bool)
        rest[np.flatnonzero(ok)[inside]] = False
        todo = todo[rest]
    return float(np.mean(0.5 - np.sqrt(P * (1 - P)) * re))


start = time.perf_counter()
mean = estimate(np.random.default_rng(1))
elapsed = time.perf_counter() - start
print(f"{mean} {elapsed}")
sys.exit(0)
