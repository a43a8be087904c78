# numpy/scipy's figures for the information-measure benchmark: reads the rows that
# info_measures_bench wrote to the directory given, computes the same measures (numpy.unique
# over the selected columns with the weights summed per group, then scipy.stats.entropy in
# base 2), median of 5, checks agreement within 1e-9 and prints our time over theirs.
import statistics
import sys
import time

import numpy as np
from scipy.stats import entropy


def median(run):
    times = []
    result = None
    for _ in range(5):
        start = time.perf_counter()
        result = run()
        times.append(time.perf_counter() - start)
    return result, statistics.median(times)


folder = sys.argv[1]
ours = {}
with open(f"{folder}/ours.txt") as f:
    for line in f:
        name, value, seconds = line.split()
        ours[name] = (float(value), float(seconds))

cells = np.fromfile(f"{folder}/cells.i64", dtype=np.int64).reshape(-1, 3)
weights = np.fromfile(f"{folder}/weights.f64", dtype=np.float64)
A, B, C = 0, 1, 2


def H(columns):
    selected = cells[:, columns]
    if len(columns) == 1:
        _, inverse = np.unique(selected[:, 0], return_inverse=True)
    else:
        _, inverse = np.unique(selected, axis=0, return_inverse=True)
    p = np.bincount(inverse.ravel(), weights=weights)
    return entropy(p, base=2)


measures = {
    "H(a)": lambda: H([A]),
    "H(a,b,c)": lambda: H([A, B, C]),
    "H(a|b)": lambda: H([A, B]) - H([B]),
    "I(a;b,c)": lambda: H([A]) + H([B, C]) - H([A, B, C]),
}

status = 0
for name, run in measures.items():
    value, seconds = median(run)
    if name not in ours:
        print(f"{name:9s} scipy {value:.15f}  {seconds:.4f} s  (no figure of ours)")
        status = 1
        continue
    mine, my_seconds = ours[name]
    diff = abs(value - mine)
    ok = diff <= 1e-9
    status |= not ok
    print(f"{name:9s} scipy {value:.15f}  {seconds:.4f} s  ratio ours/theirs {my_seconds / seconds:.2f}"
          f"  |diff| {diff:.1e}{'' if ok else '  DISAGREE'}")
sys.exit(status)
