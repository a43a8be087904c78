# numpy's side of the map, reduction and indexing benchmark, on the same sizes. Run by
# tensor_maps_bench as a peer process: after "ready" it reads one benchmark name per line,
# runs that operation once and answers with its seconds of thread CPU time and of wall-clock
# time, so that both sides' runs alternate under the same load. Without arguments it prints
# every figure (median of 5 of the CPU seconds) instead.
import statistics
import sys
import time

import numpy as np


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
operations = {
    "exp": lambda: np.exp(x),
    "log": lambda: np.log(positive),
    "relu": lambda: np.maximum(x, 0),
    "exp_f16": lambda: np.exp(half),
    "max": lambda: x.max(),
    "compare": lambda: x < y,
    "select": lambda: np.where(x != 0, x, y),
    "gather": lambda: np.take(x, index),
    "sum": lambda: x.sum(),
    "mean": lambda: x.mean(),
    "softmax": lambda: softmax(rows),
}


def seconds(name):
    cpu, wall = time.thread_time(), time.perf_counter()
    operations[name]()
    return time.thread_time() - cpu, time.perf_counter() - wall


if len(sys.argv) > 1 and sys.argv[1] == "--serve":
    for name in operations:  # every path once, so no run pays for first use
        seconds(name)
    print("ready", flush=True)
    for line in sys.stdin:
        name = line.strip()
        if name in operations:
            cpu, wall = seconds(name)
            print(f"{cpu:.6f} {wall:.6f}", flush=True)
        else:
            print("-1 -1", flush=True)
else:
    for name in operations:
        print(f"{name} {statistics.median(seconds(name)[0] for _ in range(5)):.6f}")
