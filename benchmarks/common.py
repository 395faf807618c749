"""Shared pieces of the benchmarks: clustered SIFT-like data from a fixed seed, .fvecs files,
the machine's single-core read bandwidth, and timing that prints its setup."""
import os
import time

import numpy as np

DIM = 128
SEED = 1234


def clustered_vectors(n, dim=DIM, num_centers=1000, seed=SEED):
    """SIFT-like float32 data: non-negative, integer-valued components in 0..255 drawn around
    `num_centers` random centers, so that IVF has real structure to find."""
    rng = np.random.default_rng(seed)
    centers = rng.uniform(0, 160, size=(num_centers, dim)).astype(np.float32)
    out = np.empty((n, dim), dtype=np.float32)
    chunk = 100_000
    for start in range(0, n, chunk):
        stop = min(n, start + chunk)
        which = rng.integers(0, num_centers, size=stop - start)
        noise = rng.normal(0, 18, size=(stop - start, dim)).astype(np.float32)
        np.clip(np.rint(centers[which] + noise), 0, 255, out=out[start:stop])
    return out


def queries_like(base, n, seed=SEED + 1):
    """Queries drawn from the same distribution as `base` but not in it."""
    rng = np.random.default_rng(seed)
    picks = base[rng.integers(0, len(base), size=n)]
    noise = rng.normal(0, 6, size=picks.shape).astype(np.float32)
    return np.clip(np.rint(picks + noise), 0, 255).astype(np.float32)


def write_fvecs(path, x):
    """Writes a float32 matrix as .fvecs: per row an int32 dimension, then the floats."""
    x = np.ascontiguousarray(x, dtype=np.float32)
    n, d = x.shape
    rec = np.empty((n, d + 1), dtype=np.float32)
    rec[:, 0] = np.array([d], dtype=np.int32).view(np.float32)[0]
    rec[:, 1:] = x
    rec.tofile(path)


def cached_fvecs(directory, n, dim=DIM):
    """Path of the clustered data set of n vectors, written once and reused."""
    os.makedirs(directory, exist_ok=True)
    path = os.path.join(directory, f"clustered_{n}x{dim}_seed{SEED}.fvecs")
    if not os.path.exists(path) or os.path.getsize(path) != n * (dim + 1) * 4:
        write_fvecs(path + ".tmp", clustered_vectors(n, dim))
        os.replace(path + ".tmp", path)
    return path


def read_bandwidth_gbs(size_bytes=1 << 30, repeats=5):
    """Single-core sequential read bandwidth: the best of `repeats` sums over a 1 GiB array."""
    a = np.ones(size_bytes // 8, dtype=np.float64)
    a.sum()  # fault the pages in
    best = float("inf")
    for _ in range(repeats):
        t = time.perf_counter()
        a.sum()
        best = min(best, time.perf_counter() - t)
    return size_bytes / best / 1e9


def exact_ground_truth(base, queries, k):
    """Exact k nearest ids under squared Euclidean distance, by blocked matrix products."""
    base_sq = (base.astype(np.float64) ** 2).sum(1)
    out = np.empty((len(queries), k), dtype=np.int64)
    for start in range(0, len(queries), 64):
        q = queries[start:start + 64].astype(np.float64)
        d = base_sq[None, :] - 2.0 * q @ base.T.astype(np.float64)
        part = np.argpartition(d, k, axis=1)[:, :k]
        order = np.take_along_axis(d, part, 1).argsort(1)
        out[start:start + 64] = np.take_along_axis(part, order, 1)
    return out


def recall_at(found, truth):
    """Mean fraction of the true neighbours found, per query."""
    k = truth.shape[1]
    return float(np.mean([len(set(f[:k]) & set(t)) / k for f, t in zip(found, truth)]))


def setup_line(**fields):
    return " ".join(f"{k}={v}" for k, v in fields.items())
