# PyTorch autograd's figures for the differentiation benchmark (one thread, f64, median of 5),
# written as lines "name seconds" to the file named by the first argument:
#   chain    the backward pass of y = y + c applied 10,000 times to a [1000] tensor, from the
#            result (seeded with ones) to the leaf's gradient; the graph is built untimed.
#   softmax  grad of sum(softmax(x @ W)) with x [64, 256] and W [256, 256] with respect to x,
#            building the graph and the backward pass together.
import statistics
import sys
import time

import torch


def median(times):
    return statistics.median(times)


def chain_seconds():
    times = []
    c = torch.full((1000,), 0.5, dtype=torch.float64)
    for _ in range(5):
        x = torch.linspace(0, 1, 1000, dtype=torch.float64, requires_grad=True)
        y = x
        for _ in range(10_000):
            y = y + c
        seed = torch.ones(1000, dtype=torch.float64)
        start = time.perf_counter()
        y.backward(seed)
        g = x.grad.clone()
        times.append(time.perf_counter() - start)
        assert float(g.sum()) == 1000.0
    return median(times)


def softmax_seconds():
    gen = torch.Generator().manual_seed(1)
    x0 = torch.rand(64, 256, generator=gen, dtype=torch.float64)
    w = torch.rand(256, 256, generator=gen, dtype=torch.float64) * 0.1
    times = []
    for rep in range(6):  # the first run warms up, untimed
        start = time.perf_counter()
        x = x0.clone().requires_grad_(True)
        loss = torch.softmax(x @ w, dim=1).sum()
        (g,) = torch.autograd.grad(loss, x)
        g = g.clone()
        if rep > 0:
            times.append(time.perf_counter() - start)
    return median(times)


torch.set_num_threads(1)
figures = {"chain": chain_seconds(), "softmax": softmax_seconds()}
with open(sys.argv[1], "w") as out:
    for name, seconds in figures.items():
        out.write(f"{name} {seconds:.6f}\n")
print(f"pytorch {torch.__version__}, {torch.get_num_threads()} thread")
