# SciPy's figures for the transportation benchmark: reads the problems and our bounds that
# transport_bench wrote to the directory given, solves each problem with
# scipy.optimize.linprog (HiGHS), median of 5 passes, checks that every bound of ours is
# never above the optimum plus 1e-9 and within 1e-6 of it, and prints our time over theirs.
import statistics
import sys
import time

import numpy as np
from scipy.optimize import linprog

SIDE = 8
folder = sys.argv[1]
problems = np.fromfile(f"{folder}/problems.f64").reshape(-1, 2 * SIDE + SIDE * SIDE)
bounds = np.fromfile(f"{folder}/bounds.f64")
with open(f"{folder}/ours.txt") as f:
    our_seconds = float(f.read())

# Row sums then column sums of the 8 × 8 plan, row by row.
equality = np.zeros((2 * SIDE, SIDE * SIDE))
for k in range(SIDE):
    equality[k, k * SIDE:(k + 1) * SIDE] = 1
    equality[SIDE + k, k::SIDE] = 1


def solve_all():
    out = np.empty(len(problems))
    for i, p in enumerate(problems):
        r = linprog(p[2 * SIDE:], A_eq=equality, b_eq=p[:2 * SIDE], bounds=(0, None),
                    method="highs")
        out[i] = r.fun if r.status == 0 else np.nan
    return out


times = []
optima = None
for _ in range(5):
    start = time.perf_counter()
    optima = solve_all()
    times.append(time.perf_counter() - start)
seconds = statistics.median(times)

status = 0
above = bounds - optima
worst_above = np.nanmax(above)
worst_gap = np.nanmax(optima - bounds)
if np.isnan(optima).any():
    print(f"linprog failed on {int(np.isnan(optima).sum())} problems")
    status = 1
if worst_above > 1e-9:
    print(f"a bound is above the optimum by {worst_above:.3e}")
    status = 1
if worst_gap > 1e-6:
    print(f"a bound is below the optimum by {worst_gap:.3e}")
    status = 1
print(f"scipy linprog (HiGHS)  {len(problems)} problems 8x8  {seconds:.4f} s (median of 5)")
print(f"largest bound - optimum {worst_above:.3e}, largest optimum - bound {worst_gap:.3e}")
print(f"our time / scipy's: {our_seconds / seconds:.4f}")
sys.exit(status)
