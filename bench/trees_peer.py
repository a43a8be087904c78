# The peer figures for the trees benchmark: the same binary rows (16 features and the label
# as doubles), categories one-hot, one thread, the same slices, predictions and accuracy (the
# first slice's model and the mean over every slice's model); then
# the ratios against our figures (the data file's name with ".ours" added), when present.
import os
import resource
import statistics
import sys
import time

import numpy as np
from sklearn.ensemble import (GradientBoostingClassifier, HistGradientBoostingClassifier,
                              RandomForestClassifier)

ROWS, SLICE, SLICES = 10**6, 10000, 10

data = np.fromfile(sys.argv[1], dtype=np.float64).reshape(ROWS, 17)
plain, y = data[:, :14], data[:, 16].astype(int)
onehot = [np.eye(8)[data[:, j].astype(int)] for j in (14, 15)]
x = np.hstack([plain] + onehot)

models = {
    "forest": lambda: RandomForestClassifier(n_estimators=25, max_depth=8, min_samples_leaf=2,
                                             min_samples_split=4, max_features="sqrt", n_jobs=1,
                                             random_state=0),
    "boosted": lambda: GradientBoostingClassifier(n_estimators=25, learning_rate=0.1,
                                                  max_depth=4, min_samples_leaf=2,
                                                  min_samples_split=4, random_state=0),
    "hist (reference)": lambda: HistGradientBoostingClassifier(max_iter=25, max_depth=4,
                                                               min_samples_leaf=2,
                                                               l2_regularization=1.0,
                                                               early_stopping=False),
}
unseen = slice(SLICE * SLICES, ROWS)
peer = {}
for name, make in models.items():
    times, fitted = [], []
    for s in range(SLICES):
        part = slice(s * SLICE, (s + 1) * SLICE)
        model = make()
        start = time.perf_counter()
        model.fit(x[part], y[part])
        times.append(time.perf_counter() - start)
        fitted.append(model)
    start = time.perf_counter()
    predicted = fitted[0].predict(x)
    rate = ROWS / (time.perf_counter() - start)
    accuracy = float(np.mean(predicted[unseen] == y[unseen]))
    # One model's accuracy moves by several tenths of a point with its slice (the forest's
    # first slice is its weakest here), so every slice's model scores the unseen rows too and
    # the mean over the ten is what the target compares, as our harness does.
    accuracies = [accuracy] + [float(np.mean(m.predict(x[unseen]) == y[unseen]))
                               for m in fitted[1:]]
    mean_accuracy = statistics.fmean(accuracies)
    rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(f"peer {name}: fit median {statistics.median(times):.4f} s, predict {rate:.0f} rows/s, "
          f"accuracy {accuracy:.4f} (mean of the {SLICES} slice models {mean_accuracy:.4f}, "
          f"{min(accuracies):.4f} to {max(accuracies):.4f}), peak RSS {rss} KiB")
    peer[name] = (statistics.median(times), rate, accuracy, rss, mean_accuracy)
    del fitted

ours_path = sys.argv[1] + ".ours"
if os.path.exists(ours_path):
    with open(ours_path) as f:
        for line in f:
            name, fit, rate, accuracy, rss, mean_accuracy = line.split()
            if name not in peer:
                continue
            p_fit, p_rate, p_accuracy, p_rss, p_mean = peer[name]
            print(f"ratio {name}: fit ours/peer {float(fit) / p_fit:.2f} (target <= 1.0), "
                  f"predict rows/s ours/peer {float(rate) / p_rate:.2f} (target >= 1.0), "
                  f"accuracy ours - peer {100 * (float(mean_accuracy) - p_mean):+.2f} points "
                  f"over the slice models (target within 1; first slice's model "
                  f"{100 * (float(accuracy) - p_accuracy):+.2f}), "
                  f"peak RSS ours/peer {int(rss) / p_rss:.2f} (target <= 1.0)")
