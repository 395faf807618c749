"""A first tour of quorant: add vectors, read them back, search, see refused calls; then map a
generated .fvecs file, train an IVF index, compare its answers with exhaustive search, and answer
all the queries as one NumPy batch."""
import os
import tempfile
import time

import numpy as np

import quorant
import quorant_batch
from quorant_cluster.files import write_fvecs
from quorant_cluster.util import flush_native_stdout as flush


idx = quorant.VectorIndex()
for v in ([0.0, 0.0], [3.0, 4.0], [1.0, 1.0]):
    idx.add_vector(v)
print("vector 1:", idx.get_vector(1))
print("2 nearest to (0, 0):", idx.search([0.0, 0.0], k=2))

for label, call in [
    ("wrong dimension", lambda: idx.add_vector([1.0, 2.0, 3.0])),
    ("id out of range", lambda: idx.get_vector(3)),
    ("float id", lambda: idx.get_vector(1.0)),
    ("too many clusters", lambda: idx.build_index(4)),
]:
    try:
        call()
    except (RuntimeError, IndexError, TypeError) as e:
        print(f"{label}: {type(e).__name__}: {str(e).splitlines()[0]}")

# Clustered data: 50,000 vectors of 128 floats around 200 random centres.
N, DIM, CLUSTERS, QUERIES, K = 50_000, 128, 128, 200, 10
rng = np.random.default_rng(42)
centres = rng.uniform(0, 100, size=(200, DIM)).astype(np.float32)
base = centres[rng.integers(0, 200, size=N)] + rng.normal(0, 8, size=(N, DIM)).astype(np.float32)
queries = base[rng.integers(0, N, size=QUERIES)] + rng.normal(0, 3, size=(QUERIES, DIM))
queries = [q.astype(np.float32).tolist() for q in queries]

with tempfile.TemporaryDirectory() as tmp:
    # .fvecs: per vector an int32 dimension, then the floats.
    path = os.path.join(tmp, "base.fvecs")
    write_fvecs(path, base)

    flush()
    exact = quorant.VectorIndex()  # never trained: every search is exhaustive
    exact.load_fvecs(path)
    exact.set_simd(True)
    ivf = quorant.VectorIndex()
    ivf.load_fvecs(path)
    ivf.set_simd(True)
    t = time.perf_counter()
    ivf.build_index(CLUSTERS)
    flush()
    print(f"trained {CLUSTERS} clusters over {N} x {DIM} in {time.perf_counter() - t:.2f} s")

    def run(index, nprobe=1):
        t = time.perf_counter()
        found = [[i for i, _ in index.search(q, k=K, nprobe=nprobe)] for q in queries]
        return found, (time.perf_counter() - t) / len(queries) * 1e3

    truth, ms = run(exact)
    print(f"exhaustive: {ms:.3f} ms/query")
    for nprobe in (1, 4, 16):
        found, ms = run(ivf, nprobe)
        recall = np.mean([len(set(f) & set(t)) / K for f, t in zip(found, truth)])
        print(f"IVF nprobe={nprobe:2d}: recall@{K} {recall:.3f}, {ms:.3f} ms/query")

    # The same queries as one NumPy batch, on every core outside the interpreter lock; each row
    # is bit for bit what search() returns for that query.
    batch = np.array(queries, dtype=np.float32)
    t = time.perf_counter()
    ids, dists = quorant_batch.search(ivf, batch, k=K, nprobe=4)
    ms = (time.perf_counter() - t) / len(queries) * 1e3
    same = all(ids[r].tolist() == [i for i, _ in ivf.search(queries[r], K, 4)]
               for r in range(len(queries)))
    cpus = len(os.sched_getaffinity(0))
    print(f"batched IVF nprobe= 4: {ms:.3f} ms/query on {cpus} CPUs, rows equal: {same}")
    del exact, ivf  # unmap before the directory goes
