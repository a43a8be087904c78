"""The PyTorch peer of the training benchmark: the same 4 -> 16 (relu) -> 1 network on the
data and start that training_bench wrote, one thread, f64. Each item runs its own forward and
backward with the loss scaled by 1/L; after a batch the update is applied by hand:
velocity = velocity * momentum - g * lr, p = velocity + p (lr 0.01, momentum 0.9).
Prints the seconds the loop took and the sum of the trained parameters."""
import struct
import sys
import time

import torch

ITEMS, IN, HIDDEN, PARAMS, BATCH, EPOCHS = 1000, 4, 16, 97, 100, 10
RATE, MOMENTUM = 0.01, 0.9


def main():
    path = sys.argv[1] if len(sys.argv) > 1 else "/tmp/tuvo_training_bench.f64"
    with open(path, "rb") as f:
        raw = f.read()
    values = struct.unpack("<%dd" % (len(raw) // 8), raw)
    x = torch.tensor(values[: ITEMS * IN], dtype=torch.float64).reshape(ITEMS, 1, IN)
    y = torch.tensor(values[ITEMS * IN : ITEMS * IN + ITEMS], dtype=torch.float64).reshape(ITEMS, 1, 1)
    p = torch.tensor(values[ITEMS * IN + ITEMS :], dtype=torch.float64)
    torch.set_num_threads(1)
    velocity = torch.zeros(PARAMS, dtype=torch.float64)
    i_w1, i_b1 = torch.arange(0, 64), torch.arange(64, 80)
    i_w2, i_b2 = torch.arange(80, 96), torch.arange(96, 97)
    start = time.perf_counter()
    for _ in range(EPOCHS):
        for b in range(0, ITEMS, BATCH):
            g = torch.zeros(PARAMS, dtype=torch.float64)
            for i in range(b, b + BATCH):
                leaf = p.detach().requires_grad_(True)
                w1 = leaf.index_select(0, i_w1).reshape(IN, HIDDEN)
                b1 = leaf.index_select(0, i_b1)
                w2 = leaf.index_select(0, i_w2).reshape(HIDDEN, 1)
                b2 = leaf.index_select(0, i_b2)
                h = torch.relu(x[i] @ w1 + b1)
                d = h @ w2 + b2 - y[i]
                loss = (d * d).sum() / BATCH
                loss.backward()
                g += leaf.grad
            velocity = velocity * MOMENTUM - g * RATE
            p = velocity + p
    seconds = time.perf_counter() - start
    print("%.6f %.12g" % (seconds, float(p.sum())))


if __name__ == "__main__":
    main()
