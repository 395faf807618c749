"""Exhaustive k-nearest-neighbour search, one query per call from Python on one thread: quorant
(in memory and mapped, SIMD on) against faiss IndexFlatL2 and a NumPy brute force, measured in
the same run, with the scan rate set against the machine's single-core read bandwidth.

    .venv/bin/python benchmarks/bench_search.py [--sizes 100000 1000000] [--queries N]
"""
import argparse
import json
import os
import platform
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import (DIM, cached_fvecs, exact_ground_truth, queries_like,  # noqa: E402
                    read_bandwidth_gbs, setup_line)

import faiss  # noqa: E402
import quorant  # noqa: E402
from threadpoolctl import threadpool_limits  # noqa: E402

K = 10
DATA_DIR = "bench-results/data"


def silenced_native_stdout():
    """quorant prints status lines from native code; keep them out of the report."""
    sys.stdout.flush()
    saved = os.dup(1)
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 1)
    os.close(devnull)
    return saved


def restore_native_stdout(saved):
    import ctypes
    ctypes.CDLL(None).fflush(None)
    os.dup2(saved, 1)
    os.close(saved)


def load_rows(path, n, dim):
    rec = np.fromfile(path, dtype=np.float32).reshape(n, dim + 1)
    return np.ascontiguousarray(rec[:, 1:])


def quorant_in_memory(base):
    saved = silenced_native_stdout()
    try:
        idx = quorant.VectorIndex()
        idx.set_simd(True)
    finally:
        restore_native_stdout(saved)
    t = time.perf_counter()
    for row in base:
        idx.add_vector(row.tolist())
    print(f"  (added {len(base)} vectors with add_vector in {time.perf_counter() - t:.1f} s)")
    return idx


def quorant_mapped(path):
    saved = silenced_native_stdout()
    try:
        idx = quorant.VectorIndex()
        idx.load_fvecs(path)
        idx.set_simd(True)
    finally:
        restore_native_stdout(saved)
    return idx


def timed(fn, queries):
    """Queries per second over all queries, one call each; also returns the answers' ids."""
    ids = []
    t = time.perf_counter()
    for q in queries:
        ids.append(fn(q))
    return len(queries) / (time.perf_counter() - t), ids


def agreement(found, truth):
    """Fraction of queries whose k ids equal the exact ones as a set (ties can swap members)."""
    return float(np.mean([set(f) == set(t) for f, t in zip(found, truth)]))


def bench_size(n, num_queries, rounds, bandwidth):
    path = cached_fvecs(DATA_DIR, n)
    base = load_rows(path, n, DIM)
    queries = queries_like(base, num_queries)
    query_lists = [q.tolist() for q in queries]
    truth = exact_ground_truth(base, queries, K)
    vector_bytes = n * DIM * 4
    results = {}

    def report(name, qps, ids, **setup):
        scan_gbs = qps * vector_bytes / 1e9
        results[name] = {"qps": qps, "scan_gbs": scan_gbs, "agree": agreement(ids, truth), **setup}
        print(f"  {name:<18} {qps:9.1f} queries/s   scan {scan_gbs:6.2f} GB/s "
              f"({scan_gbs / bandwidth:4.0%} of read bandwidth)   exact: "
              f"{results[name]['agree']:.0%}   [{setup_line(n=n, dim=DIM, k=K, **setup)}]")

    # Every method answers the same queries; the methods take turns, round after round, so that
    # load from other processes falls on all of them alike, and each keeps its best round.
    in_memory = quorant_in_memory(base)
    mapped = quorant_mapped(path)
    faiss.omp_set_num_threads(1)
    flat = faiss.IndexFlatL2(DIM)
    flat.add(base)
    # The best NumPy form: precomputed norms, one matrix-vector product per query, argpartition.
    norms = (base * base).sum(1)

    def numpy_search(q):
        d = norms - 2.0 * (base @ q)
        part = np.argpartition(d, K)[:K]
        return part[np.argsort(d[part], kind="stable")].tolist()

    methods = [
        ("quorant in-memory", lambda q: [i for i, _ in in_memory.search(q, K)], query_lists,
         dict(simd="on", storage="in-memory")),
        ("quorant mapped", lambda q: [i for i, _ in mapped.search(q, K)], query_lists,
         dict(simd="on", storage="mapped")),
        ("faiss IndexFlatL2", lambda q: flat.search(q[None, :], K)[1][0].tolist(), queries,
         dict(threads=1, storage="in-memory")),
        ("numpy brute force", numpy_search, queries, dict(threads=1, storage="in-memory")),
    ]
    best = {name: (0.0, None) for name, *_ in methods}
    with threadpool_limits(limits=1):
        for _, fn, qs, _ in methods:
            fn(qs[0])  # fault pages in, warm caches
        for _ in range(rounds):
            for name, fn, qs, _ in methods:
                qps, ids = timed(fn, qs)
                if qps > best[name][0]:
                    best[name] = (qps, ids)
    del in_memory, mapped, flat
    # The reference is the better of two measurements, before and after the rounds.
    bandwidth = max(bandwidth, read_bandwidth_gbs())
    print(f"  single-core read bandwidth (best of before/after): {bandwidth:.2f} GB/s")
    for name, _, _, setup in methods:
        report(name, *best[name], **setup)

    results["bandwidth_gbs"] = bandwidth
    q_mem = results["quorant in-memory"]["qps"]
    q_map = results["quorant mapped"]["qps"]
    f, npy = results["faiss IndexFlatL2"]["qps"], results["numpy brute force"]["qps"]
    print(f"  ratio quorant/faiss: in-memory {q_mem / f:.2f}  mapped {q_map / f:.2f}   "
          f"quorant/numpy: in-memory {q_mem / npy:.2f}  mapped {q_map / npy:.2f}   "
          f"[{setup_line(n=n, dim=DIM, k=K, simd='on')}]")
    return results


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[100_000, 1_000_000])
    parser.add_argument("--queries", type=int, default=0,
                        help="queries per method and round (default: 100 below 1M vectors, else 20)")
    parser.add_argument("--rounds", type=int, default=5,
                        help="rounds in which the methods take turns; each keeps its best")
    parser.add_argument("--json", default="bench-results/bench_search.json")
    args = parser.parse_args()

    bandwidth = read_bandwidth_gbs()
    print(f"single-core read bandwidth: {bandwidth:.2f} GB/s (numpy sum over 1 GiB, best of 5)")
    all_results = {"bandwidth_gbs_start": bandwidth, "machine": platform.processor(), "sizes": {}}
    for n in args.sizes:
        num_queries = args.queries or (100 if n < 1_000_000 else 20)
        print(f"n={n} dim={DIM} k={K} queries={num_queries} (one per call, single thread), "
              f"best of {args.rounds} interleaved rounds")
        all_results["sizes"][str(n)] = bench_size(n, num_queries, args.rounds, bandwidth)
    os.makedirs(os.path.dirname(args.json), exist_ok=True)
    with open(args.json, "w") as out:
        json.dump(all_results, out, indent=2)


if __name__ == "__main__":
    main()
