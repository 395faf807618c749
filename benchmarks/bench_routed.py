"""One query's added cost over the in-process call, and batched queries per second, for shards
of id ranges and shards of whole lists, fanned out by Ray's classic actor calls and by a
compiled graph, on a local loopback cluster started for the run.

    python -m benchmarks.bench_routed [--n 1000000] [--shards 2 4] [--clusters 1024]
                                      [--nprobe 16] [--actor-cpus 2]

Single-query figures are wall-clock medians (p50) over the queries, in microseconds, each
sharded call timed beside the same query on one in-process index; batched figures are queries
per second over the whole query set in batches. Other work on the machine counts against every
figure, so the load average is printed with them.
"""
from __future__ import annotations

import argparse
import os
import statistics
import time

from benchmarks.common import (CLUSTER_DIR, DATA_DIR, DIM, K, cached_fvecs, cpu_model,
                               load_average, native_stdout_silenced, one_index, queries_like,
                               read_fvecs, run_main, setup_line)


def prepared(source: str, shards: int, clusters: int, layout: str, sample: int) -> str:
    """A trained manifest of source in the given layout, made once and reused."""
    from quorant_cluster import Manifest, split_fvecs, train_shards

    out = os.path.join(CLUSTER_DIR, f"routed_{os.path.basename(source)[:-6]}_s{shards}_c{clusters}"
                                 f"_{layout}")
    mpath = os.path.join(out, "manifest.json")
    if os.path.exists(mpath):
        m = Manifest.load(mpath)
        if m.trained and m.layout == layout and m.source.size == os.path.getsize(source):
            return mpath
    t = time.perf_counter()
    split_fvecs(source, out, shards)
    with native_stdout_silenced():
        train_shards(mpath, clusters, epochs=5, sample=sample, layout=layout, on_ray=True,
                     cluster_order=True)
    print(f"  {layout}: split and trained {shards} shards in {time.perf_counter() - t:.1f} s",
          flush=True)
    return mpath


def single_added_us(sharded, one, queries, nprobe: int) -> tuple[float, float]:
    """p50 of one sharded search() and of the same in-process search, in microseconds."""
    rows = [q.tolist() for q in queries]
    for q in rows[:200]:
        sharded.search(q, K, nprobe)
    mine, theirs = [], []
    for q in rows:
        t0 = time.perf_counter()
        one.search(q, K, nprobe)
        t1 = time.perf_counter()
        sharded.search(q, K, nprobe)
        t2 = time.perf_counter()
        theirs.append(t1 - t0)
        mine.append(t2 - t1)
    return statistics.median(mine) * 1e6, statistics.median(theirs) * 1e6


def batched_qps(sharded, queries, nprobe: int, batch: int) -> float:
    sharded.search_batch(queries[:batch], K, nprobe)
    t = time.perf_counter()
    for start in range(0, len(queries), batch):
        sharded.search_batch(queries[start:start + batch], K, nprobe)
    return len(queries) / (time.perf_counter() - t)


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--n", type=int, default=1_000_000)
    ap.add_argument("--shards", type=int, nargs="+", default=[2, 4])
    ap.add_argument("--clusters", type=int, default=1024)
    ap.add_argument("--nprobe", type=int, default=16)
    ap.add_argument("--single-nprobe", type=int, default=1)
    ap.add_argument("--queries", type=int, default=2000)
    ap.add_argument("--batch-queries", type=int, default=20000)
    ap.add_argument("--batch", type=int, default=1024)
    ap.add_argument("--actor-cpus", type=float, default=2.0)
    args = ap.parse_args()
    os.makedirs(CLUSTER_DIR, exist_ok=True)

    from quorant_cluster import ShardedIndex
    from quorant_cluster.util import import_ray

    source = cached_fvecs(DATA_DIR, args.n)
    base = read_fvecs(source, limit=50_000)
    singles = queries_like(base, args.queries)
    batches = queries_like(base, args.batch_queries, seed=7)
    del base
    print(f"CPU: {cpu_model()}, {os.cpu_count()} cores; load average {load_average()} at the "
          f"start")
    print("Setup: " + setup_line(n=args.n, dim=DIM, clusters=args.clusters, k=K,
                                 single_nprobe=args.single_nprobe, batch_nprobe=args.nprobe,
                                 batch=args.batch, actor_cpus=args.actor_cpus,
                                 clock="wall"))
    ray = import_ray()
    ray.init(address="local", include_dashboard=False, log_to_driver=False,
             _node_ip_address="127.0.0.1", _system_config={"worker_niceness": 0})
    rows = []
    try:
        for shards in args.shards:
            qps = {}
            for layout in ("ids", "lists"):
                mpath = prepared(source, shards, args.clusters, layout, args.clusters * 64)
                one = one_index(mpath)
                for fanout in ("classic", "compiled"):
                    with ShardedIndex(mpath, num_cpus=args.actor_cpus, fanout=fanout,
                                      timeout=600) as sharded:
                        p50, alone = single_added_us(sharded, one, singles, args.single_nprobe)
                        rows.append((shards, layout, fanout, p50, alone))
                        print(f"  S={shards} {layout:5} {fanout:8}: search() p50 {p50:7.0f} us, "
                              f"in-process {alone:5.0f} us, added {p50 - alone:7.0f} us "
                              f"(load {load_average()})", flush=True)
                        if fanout == "classic":
                            qps[layout] = batched_qps(sharded, batches, args.nprobe, args.batch)
                            print(f"  S={shards} {layout:5} batched nprobe {args.nprobe}: "
                                  f"{qps[layout]:,.0f} queries/s (load {load_average()})",
                                  flush=True)
                del one
            print(f"  S={shards}: lists / ids batched qps = {qps['lists'] / qps['ids']:.2f}x",
                  flush=True)
    finally:
        ray.shutdown()


if __name__ == "__main__":
    run_main(main)
