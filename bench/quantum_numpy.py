# numpy's figures for the quantum benchmark: reads the inputs and results quantum_bench wrote
# to the directory given, computes the same with numpy (median of 5), checks agreement within
# 1e-9 and prints our time over numpy's.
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


def matrices(path, n):
    return np.fromfile(path, dtype=np.float64).view(np.complex128).reshape(-1, n, n)


folder = sys.argv[1]
ours = {}
with open(f"{folder}/ours.txt") as f:
    for line in f:
        name, value, seconds = line.split()
        ours[name] = (float(value), float(seconds))

status = 0
n = 256
rho = matrices(f"{folder}/rho256.f64", n)[0]
kraus = matrices(f"{folder}/kraus256.f64", n)
result = None


def apply():
    global result
    result = sum(k @ rho @ k.conj().T for k in kraus)


seconds = median(apply)
diff = np.abs(result - matrices(f"{folder}/apply256.f64", n)[0]).max()
ok = diff <= 1e-9
status |= not ok
print(f"apply_to side 256: numpy {seconds:.4f} s  ratio {ours['apply_to'][1] / seconds:.2f}"
      f"  max |diff| {diff:.1e}{'' if ok else '  DISAGREE'}")

for n in (16, 128):
    a = matrices(f"{folder}/a{n}.f64", n)[0]
    b = matrices(f"{folder}/b{n}.f64", n)[0]
    repeat = 200 if n == 16 else 1
    value = None

    def distance():
        global value
        for _ in range(repeat):
            value = 0.5 * np.abs(np.linalg.eigvalsh(a - b)).sum()

    seconds = median(distance) / repeat
    mine, my_seconds = ours[f"trace_distance_{n}"]
    ok = abs(value - mine) <= 1e-9
    status |= not ok
    print(f"trace_distance side {n:3d}: numpy {seconds:.6f} s  ratio {my_seconds / seconds:.2f}"
          f"  |diff| {abs(value - mine):.1e}{'' if ok else '  DISAGREE'}")
sys.exit(status)
