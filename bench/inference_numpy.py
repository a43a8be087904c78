"""Random-walk Metropolis and one-step SMC on the identity model with numpy, as the tuvo
benchmark runs them: scale 0.1, one record copy per step. Prints both wall times."""
import time

import numpy as np

W = 100
rng = np.random.default_rng(7)
initial = np.zeros(W)
data = np.full(W, 0.01)


def model(x):
    return x


def log_density(x):
    d = model(x) - data
    return -0.5 * float(d @ d)


def mcmc(samples, burn_in):
    current = initial.copy()
    logp = log_density(current)
    kept = np.empty((samples - burn_in, W))
    steps = []
    for t in range(samples):
        proposal = current + 0.1 * rng.standard_normal(W)
        nxt = log_density(proposal)
        if nxt - logp >= 0 or rng.random() < np.exp(nxt - logp):
            current, logp = proposal, nxt
        if t >= burn_in:
            kept[t - burn_in] = current
        steps.append({"step": t, "parameters": current.copy(), "log_likelihood": logp})
    return kept.mean(axis=0), kept.var(axis=0), steps


def smc(n):
    particles = initial + 0.1 * rng.standard_normal((n, W))
    weights = np.empty(n)
    for i in range(n):
        weights[i] = np.exp(log_density(particles[i].copy()))
    weights /= weights.sum()
    positions = rng.random() / n + np.arange(n) / n
    index = np.minimum(np.searchsorted(np.cumsum(weights), positions), n - 1)
    resampled = particles[index]
    return resampled.mean(axis=0), resampled.var(axis=0)


start = time.perf_counter()
mcmc(10000, 1000)
t_mcmc = time.perf_counter() - start
start = time.perf_counter()
smc(10000)
t_smc = time.perf_counter() - start
print(f"{t_mcmc:.4f} {t_smc:.4f}")
