"""Where the time of one query fanned out to S shard actors goes: the in-process search, an empty
round trip to every actor (Ray's floor), sending the calls, waiting for the answers, and
unpickling and merging them, each per query, on a local cluster started for the run.

    python -m benchmarks.bench_fanout [--n 100000] [--shards 2] [--queries 2000]

Times are wall clock medians over the queries, in microseconds; other work on the machine counts
against every figure, so the load average is printed with them.
"""
from __future__ import annotations

import argparse
import os
import pickle
import statistics
import time

from benchmarks.common import (CLUSTER_DIR, DATA_DIR, DIM, K, cached_fvecs, cpu_model,
                               one_index, prepared_shards, queries_like, read_fvecs, run_main,
                               setup_line)
from quorant_cluster import ShardedIndex


def _median_us(samples):
    return statistics.median(samples) * 1e6


def measure(sharded: ShardedIndex, one, queries, nprobe: int) -> dict:
    """Per-query medians of each part of a fanned-out search, and of the whole."""
    ray = sharded._ray
    actors = sharded.actors
    parts = {"in-process search": [], "empty round trip": [], "send calls": [],
             "wait for answers": [], "unpickle and merge": [], "search() total": []}
    rows = [q.tolist() for q in queries]
    for q in rows:  # warm every path once
        sharded.search(q, K, nprobe)
        one.search(q, K, nprobe)
        ray.get([a.ping.remote() for a in actors])
    for q in rows:
        t0 = time.perf_counter()
        one.search(q, K, nprobe)
        t1 = time.perf_counter()
        ray.get([a.ping.remote() for a in actors])
        t2 = time.perf_counter()
        call = pickle.dumps((q, K, nprobe, "eucl"), protocol=pickle.HIGHEST_PROTOCOL)
        refs = [a.search_pickled.remote(call) for a in actors]
        t3 = time.perf_counter()
        got = ray.get(refs)
        t4 = time.perf_counter()
        parts_found = [pickle.loads(p) for p in got]
        sorted((e for part in parts_found for e in part), key=lambda e: (e[1], e[0]))[:K]
        t5 = time.perf_counter()
        sharded.search(q, K, nprobe)
        t6 = time.perf_counter()
        for name, dt in zip(parts, (t1 - t0, t2 - t1, t3 - t2, t4 - t3, t5 - t4, t6 - t5)):
            parts[name].append(dt)
    return {name: _median_us(v) for name, v in parts.items()}


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--n", type=int, default=100_000)
    ap.add_argument("--shards", type=int, default=2)
    ap.add_argument("--clusters", type=int, default=256)
    ap.add_argument("--nprobe", type=int, default=1)
    ap.add_argument("--queries", type=int, default=2000)
    args = ap.parse_args()
    os.makedirs(CLUSTER_DIR, exist_ok=True)
    source = cached_fvecs(DATA_DIR, args.n)
    queries = queries_like(read_fvecs(source, limit=20000), args.queries)
    mpath, _ = prepared_shards(source, args.shards, args.clusters, epochs=5)
    one = one_index(mpath)
    print(f"CPU: {cpu_model()}, {os.cpu_count()} cores; load average "
          f"{' '.join(f'{x:.2f}' for x in os.getloadavg())} at the start")
    print("Setup: " + setup_line(n=args.n, dim=DIM, shards=args.shards, clusters=args.clusters,
                                 nprobe=args.nprobe, k=K, queries=args.queries, simd="on",
                                 actor_cpus=0.5, clock="wall, median per query"))
    with ShardedIndex(mpath, num_cpus=0.5, timeout=600) as sharded:
        result = measure(sharded, one, queries, args.nprobe)
    for name, us in result.items():
        print(f"  {name:20s} {us:8.1f} us")
    over = result["search() total"] - result["in-process search"]
    print(f"  fan-out cost (search() total - in-process search): {over:.1f} us")
    print(f"Load average {' '.join(f'{x:.2f}' for x in os.getloadavg())} at the end")


if __name__ == "__main__":
    run_main(main)
