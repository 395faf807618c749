"""The shard pipeline end to end at scale: make the data, split it into S shards, train K-Means on
a sample, file every shard in cluster order as Ray tasks in parallel, serve on a loopback Ray
cluster and in-process, and answer query batches. Prints every stage's wall time, throughput and
each process's peak resident memory.

    python -m benchmarks.bench_pipeline [--n 10000000] [--shards 2] [--clusters 4096]

Data: the clustered SIFT-like set of common.py, written a chunk at a time under
bench-results/data/ (10M x 128 is 5.2 GB) and reused; the shards go to bench-results/pipeline/
and are remade on every run. Peak memory: VmHWM of each process (resident pages, mapped file
pages included), the client's reset before each of its stages (so the figure is that stage's
own), and in brackets the client's own memory (RssAnon, sampled: what it holds apart from the
page cache); the filing tasks and shard actors report their VmHWM. Times are wall clock on a
machine that others may share: the load average is printed.
"""
from __future__ import annotations

import argparse
import os
import shutil
import threading
import time
from dataclasses import dataclass, field
from typing import List, Optional

import numpy as np

from benchmarks.common import (DATA_DIR, DIM, K, ROOT, cached_fvecs, cached_fvecs_path,
                               cpu_model, queries_like, read_fvecs, run_main)
from quorant_cluster import InProcessIndex, Manifest, ShardedIndex, split_fvecs
from quorant_cluster.manifest import IndexInfo
from quorant_cluster.order import replace_shards
from quorant_cluster.train import file_shards, train_centroids
from quorant_cluster.util import import_ray

WORK_DIR = os.path.join(ROOT, "bench-results", "pipeline")


@dataclass
class Stage:
    name: str
    seconds: float
    items: int  # vectors or queries the stage handled
    unit: str
    bytes: int = 0  # bytes read or written, where it is the stage's measure
    peaks_mib: List[str] = field(default_factory=list)  # "process: MiB"
    note: str = ""

    @property
    def rate(self) -> float:
        return self.items / self.seconds if self.seconds else float("inf")


def _load() -> str:
    return " ".join(f"{x:.2f}" for x in os.getloadavg())


def _status_kb(key: str) -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def _reset_peak() -> None:
    # Linux: writing 5 resets this process's peak resident size to its current size.
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pass


class AnonPeak:
    """The largest RssAnon (memory of the process's own, not mapped file pages) seen while the
    block runs, sampled every 20 ms on a thread."""

    def __enter__(self) -> "AnonPeak":
        self.kb = _status_kb("RssAnon")
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._sample, daemon=True)
        self._thread.start()
        return self

    def _sample(self) -> None:
        while not self._stop.wait(0.02):
            self.kb = max(self.kb, _status_kb("RssAnon"))

    def __exit__(self, *exc) -> None:
        self._stop.set()
        self._thread.join(timeout=5)
        self.kb = max(self.kb, _status_kb("RssAnon"))


def timed(name: str, unit: str, items: int, run, log=print) -> tuple:
    _reset_peak()
    log(f"{name} ...")
    with AnonPeak() as anon:
        t = time.perf_counter()
        value = run()
        seconds = time.perf_counter() - t
    peak = f"client {_status_kb('VmHWM') / 1024:.0f} (own {anon.kb / 1024:.0f})"
    stage = Stage(name, seconds, items, unit, peaks_mib=[peak])
    log(f"  {stage.seconds:.1f} s, {stage.rate:,.0f} {unit}/s, {stage.peaks_mib[0]} MiB")
    return stage, value


def run(n: int, shards: int, clusters: int, sample: int, epochs: int, queries: int,
        batch: int, nprobe: int, keep: bool, log=print) -> List[Stage]:
    stages: List[Stage] = []
    record = n * (DIM + 1) * 4
    made = not os.path.exists(cached_fvecs_path(DATA_DIR, n))
    stage, source = timed("make data", "vec", n, lambda: cached_fvecs(DATA_DIR, n))
    stage.note = "made now" if made else "made by an earlier run: this is the check only"
    stage.bytes = record
    stages.append(stage)

    out = os.path.join(WORK_DIR, f"n{n}_s{shards}")
    shutil.rmtree(out, ignore_errors=True)
    stage, mpath = timed("split", "vec", n, lambda: split_fvecs(source, out, shards))
    stage.bytes = record
    stages.append(stage)

    manifest = Manifest.load(mpath)
    stage, training = timed("sample-train", "vec", sample, lambda: train_centroids(
        manifest, clusters, epochs, "eucl", True, sample))
    stage.note = f"{sample} sampled vectors, {clusters} clusters, {epochs} epochs, 1 thread"
    stages.append(stage)

    ray = import_ray()
    # A cluster of this run's own on loopback (never one found on the machine), stopped below.
    ray.init(address="local", include_dashboard=False, log_to_driver=False,
             _node_ip_address="127.0.0.1", _system_config={"worker_niceness": 0})
    try:
        stage, filed = timed("file (Ray tasks)", "vec", n, lambda: file_shards(
            manifest, training, "eucl", True, cluster_order=True, on_ray=True))
        stage.bytes = record
        stage.peaks_mib += [f"task {f.pid} {f.peak_kb / 1024:.0f}" for f in filed]
        stage.note = "per task: assign " + ", ".join(
            f"{f.assign_seconds:.1f} s ({f.shard.count / f.assign_seconds:,.0f} vec/s)"
            for f in filed) + "; cluster-order rewrite " + ", ".join(
            f"{f.rewrite_seconds:.1f} s" for f in filed)
        stages.append(stage)
        # The rewrite's reference: a plain copy of one shard file of the same size.
        shard_file = os.path.join(out, filed[0].shard.vectors.name)
        stage, _ = timed("copy one shard file (reference)", "vec", filed[0].shard.count,
                         lambda: shutil.copyfile(shard_file, shard_file + ".copy"))
        os.remove(shard_file + ".copy")
        stage.bytes = filed[0].shard.vectors.size
        stage.note = (f"shard 0's rewrite took {filed[0].rewrite_seconds / stage.seconds:.2f}x "
                      f"this copy (rewrite also hashes and writes the id map and .ivf)")
        stages.append(stage)
        manifest.index = IndexInfo(clusters=clusters, epochs=epochs, metric="eucl", simd=True,
                                   trained_on=training.trained_on)
        replace_shards(manifest, mpath, [f.shard for f in filed], keep=False)

        base = read_fvecs(source, limit=20000)
        qs = queries_like(base, queries)
        del base
        stage, sharded = timed("serve on Ray (open)", "vec", n, lambda: ShardedIndex(
            mpath, num_cpus=1.0, timeout=3600))
        try:
            stage.peaks_mib += [f"actor {i['pid']} {i['VmHWM'] / 1024:.0f}"
                                for i in sharded.process_info()]
            stages.append(stage)
            sharded.search_batch(qs[:batch], K, nprobe)  # pages the lists in once

            def ray_queries():
                for start in range(0, queries, batch):
                    sharded.search_batch(qs[start:start + batch], K, nprobe)

            stage, _ = timed(f"query on Ray, batches of {batch}", "query", queries, ray_queries)
            stage.peaks_mib += [f"actor {i['pid']} {i['VmHWM'] / 1024:.0f}"
                                for i in sharded.process_info()]
            stage.note = f"k={K} nprobe={nprobe}, one CPU per shard actor"
            stages.append(stage)
            ray_ids = sharded.search_batch(qs[:batch], K, nprobe)[0]
        finally:
            sharded.close()
    finally:
        ray.shutdown()

    stage, local = timed("serve in-process (open)", "vec", n, lambda: InProcessIndex(mpath))
    stages.append(stage)
    with local:
        local.search_batch(qs[:batch], K, nprobe)

        def local_queries():
            for start in range(0, queries, batch):
                local.search_batch(qs[start:start + batch], K, nprobe)

        stage, _ = timed(f"query in-process, batches of {batch}", "query", queries,
                         local_queries)
        stage.note = f"k={K} nprobe={nprobe}, every core"
        stages.append(stage)
        same = np.array_equal(local.search_batch(qs[:batch], K, nprobe)[0], ray_ids)
        log(f"in-process and Ray answers identical on {batch} queries: {same}")
    if not keep:
        shutil.rmtree(out, ignore_errors=True)
    return stages


def print_table(stages: List[Stage], head: str) -> None:
    print(f"\n{head}")
    print("| stage | wall s | throughput | MB/s | peak resident MiB | notes |")
    print("|---|---:|---:|---:|---|---|")
    for s in stages:
        mbs = f"{s.bytes / s.seconds / 1e6:,.0f}" if s.bytes else "-"
        print(f"| {s.name} | {s.seconds:,.1f} | {s.rate:,.0f} {s.unit}/s | {mbs} | "
              f"{'; '.join(s.peaks_mib)} | {s.note} |")


def main(argv: Optional[List[str]] = None) -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--n", type=int, default=10_000_000)
    ap.add_argument("--shards", type=int, default=2)
    ap.add_argument("--clusters", type=int, default=4096)
    ap.add_argument("--sample", type=int, default=409_600, help="vectors K-Means trains on")
    ap.add_argument("--epochs", type=int, default=10)
    ap.add_argument("--queries", type=int, default=5_000)
    ap.add_argument("--batch", type=int, default=1000)
    ap.add_argument("--nprobe", type=int, default=16)
    ap.add_argument("--keep", action="store_true", help="keep the shard files afterwards")
    args = ap.parse_args(argv)
    load = _load()
    stages = run(args.n, args.shards, args.clusters, args.sample, args.epochs, args.queries,
                 args.batch, args.nprobe, args.keep)
    head = (f"CPU: {cpu_model()}, {os.cpu_count()} cores; load average {load} at the start, "
            f"{_load()} at the end\nn={args.n} dim={DIM} shards={args.shards} "
            f"clusters={args.clusters} sample={args.sample} epochs={args.epochs} simd=on "
            f"clock=wall")
    print_table(stages, head)


if __name__ == "__main__":
    run_main(main)
