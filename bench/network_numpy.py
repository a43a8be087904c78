# numpy's figure for the network benchmark: reads the kernel rows network_bench wrote to the
# directory given, enumerates the same 2^14 worlds (one vectorised step per node over all
# worlds: every world split by its node's two outputs), keeps the worlds agreeing with the
# evidence n4 = 1, n13 = 0, sums the weights by n8 and normalises. Median of 21; checks the
# law against ours within 1e-12 and prints our time over theirs.
import statistics
import sys
import time

import numpy as np

NODES = 13
folder = sys.argv[1]
kernels = np.fromfile(f"{folder}/kernels.f64", dtype=np.float64).reshape(NODES, 2, 2)
with open(f"{folder}/ours.txt") as f:
    our0, our1, our_seconds = (float(x) for x in f.read().split())


def infer():
    # Worlds: one column of values per variable, a weight per world.
    values = np.array([[0], [1]], dtype=np.int8)
    weights = np.array([0.3, 0.7])
    for node in range(NODES):
        parent = values[:, -1]
        rows = kernels[node][parent]  # (worlds, 2)
        count = len(weights)
        values = np.concatenate(
            [np.repeat(values, 2, axis=0), np.tile(np.array([[0], [1]], dtype=np.int8), (count, 1))],
            axis=1)
        weights = (weights[:, None] * rows).reshape(-1)
    kept = (values[:, 4] == 1) & (values[:, 13] == 0)
    law = np.bincount(values[kept, 8], weights=weights[kept], minlength=2)
    return law / law.sum()


times = []
law = None
for _ in range(21):
    start = time.perf_counter()
    law = infer()
    times.append(time.perf_counter() - start)
seconds = statistics.median(times)
diff = max(abs(law[0] - our0), abs(law[1] - our1))
ok = diff <= 1e-12
print(f"numpy enumeration:        {seconds * 1e3:.3f} ms, law ({law[0]:.15f}, {law[1]:.15f}); "
      f"ratio ours/numpy {our_seconds / seconds:.2f}  |diff| {diff:.1e}{'' if ok else '  DISAGREE'}")
sys.exit(0 if ok else 1)
