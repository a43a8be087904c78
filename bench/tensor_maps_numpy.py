# numpy's figures for the map, reduction and indexing benchmark, the same sizes and median of
# 5, written as lines "name seconds" to the file named by the first argument.
import statistics
import sys
import time

import numpy as np


def median(run):
    times = []
    for _ in range(5):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def softmax(x):
    e = np.exp(x - x.max(1, keepdims=True))
    return e / e.sum(1, keepdims=True)


rng = np.random.default_rng(1)
n = 10**7
x, y = rng.uniform(-1, 1, n), rng.uniform(-1, 1, n)
positive = rng.uniform(0.5, 2, n)
index = np.floor(rng.uniform(0, n, n)).astype(np.int64)
rows = rng.uniform(-1, 1, (10**4, 10**3))
half = x.astype(np.float16)
figures = {
    "exp": median(lambda: np.exp(x)),
    "log": median(lambda: np.log(positive)),
    "relu": median(lambda: np.maximum(x, 0)),
    "exp_f16": median(lambda: np.exp(half)),
    "max": median(lambda: x.max()),
    "compare": median(lambda: x < y),
    "select": median(lambda: np.where(x != 0, x, y)),
    "gather": median(lambda: np.take(x, index)),
    "sum": median(lambda: x.sum()),
    "mean": median(lambda: x.mean()),
    "softmax": median(lambda: softmax(rows)),
}
with open(sys.argv[1], "w") as out:
    for name, seconds in figures.items():
        out.write(f"{name} {seconds:.6f}\n")
