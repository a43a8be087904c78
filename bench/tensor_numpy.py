# numpy's figures for the tensor benchmark: the same sizes, median of 5, with the BLAS in use.
import statistics
import time

import numpy as np


def median(run):
    times = []
    for _ in range(5):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def report(threads_note):
    rng = np.random.default_rng(1)
    a, b = rng.uniform(1, 2, 10**7), rng.uniform(1, 2, 10**7)
    print(f"numpy{threads_note} f64 add 1e7: {median(lambda: a + b):.4f} s")
    print(f"numpy{threads_note} f64 mul 1e7: {median(lambda: a * b):.4f} s")
    print(f"numpy{threads_note} f64 div 1e7: {median(lambda: a / b):.4f} s")
    print(f"numpy{threads_note} f64 times number 1e7: {median(lambda: a * 2.5):.4f} s")
    fa, fb = a.astype(np.float32), b.astype(np.float32)
    print(f"numpy{threads_note} f32 add 1e7: {median(lambda: fa + fb):.4f} s")
    ha, hb = a.astype(np.float16), b.astype(np.float16)
    print(f"numpy{threads_note} f16 mul 1e7: {median(lambda: ha * hb):.4f} s")
    m, r = rng.uniform(1, 2, (10**4, 10**3)), rng.uniform(1, 2, 10**3)
    print(f"numpy{threads_note} broadcast add: {median(lambda: m + r):.4f} s")
    for dtype in (np.float64, np.float32):
        x, y = rng.uniform(1, 2, (512, 512)).astype(dtype), rng.uniform(1, 2, (512, 512)).astype(dtype)
        print(f"numpy{threads_note} matmul 512 {np.dtype(dtype).name}: {median(lambda: x @ y):.4f} s")
    p, q = rng.uniform(1, 2, (64, 128, 128)), rng.uniform(1, 2, (128, 128))
    print(f"numpy{threads_note} matmul [64,128,128].[128,128]: {median(lambda: p @ q):.4f} s")


try:
    from threadpoolctl import threadpool_info, threadpool_limits
    for info in threadpool_info():
        print(f"numpy BLAS: {info.get('internal_api')} {info.get('version')} ({info.get('filepath')})")
    with threadpool_limits(limits=1):
        report(" (1 thread)")
except ImportError:
    print("threadpoolctl not available: numpy with its default threads only")
report(" (default threads)")
