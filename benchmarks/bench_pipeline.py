"""The shard pipeline end to end at scale: make the data, split it into S shards, train K-Means on
a sample, file the shards as Ray tasks in each layout (id ranges in cluster order, whole lists),
encode them as compact codes, serve them with and without codes by one actor per node of a
loopback cluster of separate node processes, and in-process, and answer query batches and single
queries. Prints every stage's wall time, throughput and memory.

    python -m benchmarks.bench_pipeline [--n 10000000] [--shards 4] [--clusters 4096]
        [--layouts ids lists] [--codes pq4] [--nodes 4] [--node-cpus 3]

Data: the clustered SIFT-like set of common.py, written a chunk at a time under
bench-results/data/ (10M x 128 is 5.2 GB) and reused; the shards go to bench-results/pipeline/
and are remade on every run. Peak memory: VmHWM of each process (resident pages, mapped file
pages included), the client's reset before each of its stages (so the figure is that stage's
own), and in brackets the client's own memory (RssAnon, sampled: what it holds apart from the
page cache); the filing tasks report their VmHWM. Serving logs each shard's memory: the node's
processes (anonymous, summed), the actor's own, and the resident and file sizes of its floats,
codes and id map (file pages live in the page cache, shared by every process that maps them).
The fan-out cost is one query's p50 through the shards beside the same query on the same shards
in this process. Times are wall clock on a machine that others may share: the load average is
printed.
"""
from __future__ import annotations

import argparse
import os
import shutil
import statistics
import threading
import time
from dataclasses import dataclass, field
from typing import Dict, List, Optional

import numpy as np

from benchmarks.common import (DATA_DIR, DIM, K, ROOT, cached_fvecs, cached_fvecs_path,
                               cpu_model, queries_like, read_fvecs, run_main)
from benchmarks.nodes import LoopbackNodes, descendants, tree_rss_kb
from quorant_cluster import InProcessIndex, Manifest, ShardedIndex, split_fvecs
from quorant_cluster.codes import check_codes, encoded
from quorant_cluster.lists import file_list_shards
from quorant_cluster.manifest import IndexInfo
from quorant_cluster.order import replace_shards
from quorant_cluster.train import Training, file_shards, train_centroids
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


def _actor_nodes(sharded, nodes: Optional[LoopbackNodes]) -> List[dict]:
    """Per shard: its actor's memory (kB, as process_info reports it) and, on separate nodes,
    the whole node's processes summed."""
    rows = []
    for s, info in enumerate(sharded.process_info()):
        row = dict(shard=s, **{k: info.get(k, 0) for k in ("VmRSS", "RssAnon", "RssFile",
                                                            "shard_rss_kb", "codes_rss_kb")})
        if nodes is not None:
            for i in range(len(nodes.pids) - 1):
                if info["pid"] in descendants(nodes.worker_pid(i)):
                    row["node"] = i
                    row.update({f"node_{k}": v
                                for k, v in tree_rss_kb(nodes.worker_pid(i)).items()})
        rows.append(row)
    return rows


def _memory_note(rows: List[dict], manifest: Manifest, log) -> str:
    """Each shard's memory logged in full; the table gets the largest of each figure."""
    worst: Dict[str, float] = {}
    for row in rows:
        shard = manifest.shards[row["shard"]]
        mib = {"vectors": shard.count / 1e6,
               "node anon": row.get("node_RssAnon", 0) / 1024,
               "actor anon": row["RssAnon"] / 1024,
               "floats resident": row["shard_rss_kb"] / 1024,
               "floats file": shard.vectors.size / 2**20,
               "codes resident": row["codes_rss_kb"] / 1024,
               "codes file": (shard.codes.size if shard.codes else 0) / 2**20,
               "id map file": (shard.ids.size if shard.ids else 0) / 2**20,
               "lists (in the actor's anon)": 4 * shard.count / 2**20}
        where = f"node {row['node']}" if "node" in row else "local node"
        log(f"  shard {row['shard']} on {where}: " + ", ".join(
            f"{k} {v:,.2f}M" if k == "vectors" else f"{k} {v:,.0f} MiB" for k, v in mib.items()))
        for k, v in mib.items():
            worst[k] = max(worst.get(k, 0.0), v)
    return "largest per shard: " + ", ".join(
        f"{k} {v:,.2f}M" if k == "vectors" else f"{k} {v:,.0f} MiB" for k, v in worst.items())


def _single_p50_us(sharded, local, qs: np.ndarray, nprobe: int, codes: bool) -> str:
    """p50 of one query through the shards and through the same shards in this process."""
    ask = (lambda ix, q: ix.search_codes(q, K, nprobe)) if codes \
        else (lambda ix, q: ix.search(q, K, nprobe))
    rows = [q.tolist() for q in qs]
    for q in rows[:50]:
        ask(sharded, q)
        ask(local, q)
    mine, theirs = [], []
    for q in rows:
        t0 = time.perf_counter()
        ask(local, q)
        t1 = time.perf_counter()
        ask(sharded, q)
        mine.append(time.perf_counter() - t1)
        theirs.append(t1 - t0)
    p50, alone = statistics.median(mine) * 1e6, statistics.median(theirs) * 1e6
    path = "compiled" if sharded.compiled else "classic"
    return (f"one query nprobe {nprobe}: p50 {p50:.0f} us through the shards, {alone:.0f} us "
            f"in-process, added {p50 - alone:.0f} us ({path})")


def _file_layout(layout: str, manifest: Manifest, mpath: str, training, clusters: int,
                 epochs: int, stages: List[Stage], log) -> Manifest:
    if layout == "lists":
        stage, shards = timed(f"{layout}: file (Ray tasks)", "vec", manifest.count,
                              lambda: file_list_shards(manifest, training, "eucl", True,
                                                       on_ray=True), log)
        stage.note = "whole lists balanced by size, each shard gathered in cluster order"
    else:
        stage, filed = timed(f"{layout}: file (Ray tasks)", "vec", manifest.count,
                             lambda: file_shards(manifest, training, "eucl", True,
                                                 cluster_order=True, on_ray=True), log)
        stage.peaks_mib += [f"task {f.pid} {f.peak_kb / 1024:.0f}" for f in filed]
        stage.note = "per task: assign " + ", ".join(
            f"{f.assign_seconds:.1f} s ({f.shard.count / f.assign_seconds:,.0f} vec/s)"
            for f in filed) + "; cluster-order rewrite " + ", ".join(
            f"{f.rewrite_seconds:.1f} s" for f in filed)
        shards = [f.shard for f in filed]
    stage.bytes = manifest.count * (DIM + 1) * 4
    stages.append(stage)
    manifest.index = IndexInfo(clusters=clusters, epochs=epochs, metric="eucl", simd=True,
                               trained_on=training.trained_on)
    manifest.layout = layout
    return replace_shards(manifest, mpath, shards, keep=False)


def _serve(mpath: str, layout: str, codes: bool, qs: np.ndarray, batch: int, nprobe: int,
           cpus: int, nodes: Optional[LoopbackNodes], stages: List[Stage], log) -> np.ndarray:
    """Opens the shards on Ray and in-process, times batches and single queries through both,
    and returns the Ray answers' ids of the first batch."""
    kind = "codes" if codes else "floats"
    manifest = Manifest.load(mpath)
    stage, sharded = timed(f"{layout}/{kind}: serve on Ray (open)", "vec", manifest.count,
                           lambda: ShardedIndex(mpath, num_cpus=cpus, timeout=3600), log)
    stages.append(stage)
    with sharded, InProcessIndex(mpath) as local:
        ask = sharded.search_codes_batch if codes else sharded.search_batch
        ask(qs[:batch], K, nprobe)  # pages the lists in once

        def batches():
            for start in range(0, len(qs), batch):
                ask(qs[start:start + batch], K, nprobe)

        stage, _ = timed(f"{layout}/{kind}: query on Ray, batches of {batch}", "query", len(qs),
                         batches, log)
        stage.note = (f"k={K} nprobe={nprobe}, {cpus} CPUs per shard actor; "
                      + _single_p50_us(sharded, local, qs[:300], 1, codes) + "; "
                      + _memory_note(_actor_nodes(sharded, nodes), manifest, log))
        stages.append(stage)
        ray_ids = ask(qs[:batch], K, nprobe)[0]
        local_ask = local.search_codes_batch if codes else local.search_batch
        local_ask(qs[:batch], K, nprobe)

        def local_batches():
            for start in range(0, len(qs), batch):
                local_ask(qs[start:start + batch], K, nprobe)

        stage, _ = timed(f"{layout}/{kind}: query in-process, batches of {batch}", "query",
                         len(qs), local_batches, log)
        same = np.array_equal(local_ask(qs[:batch], K, nprobe)[0], ray_ids)
        stage.note = f"k={K} nprobe={nprobe}, every core; Ray answers identical: {same}"
        stages.append(stage)
    return ray_ids


def _run_layout(layout: str, source: str, n: int, shards: int, clusters: int, sample: int,
                epochs: int, qs: np.ndarray, batch: int, nprobe: int, keep: bool,
                codes: Optional[str], cpus: int, cluster: Optional[LoopbackNodes], training,
                reuse: bool, answers: dict, stages: List[Stage], log):
    """One layout's split, filing, encoding and serving; returns the training (made by the
    first layout, reused by the next)."""
    record = n * (DIM + 1) * 4
    out = os.path.join(WORK_DIR, f"n{n}_s{shards}_{layout}")
    shutil.rmtree(out, ignore_errors=True)
    stage, mpath = timed(f"{layout}: split", "vec", n, lambda: split_fvecs(source, out, shards),
                         log)
    stage.bytes = record
    stages.append(stage)
    manifest = Manifest.load(mpath)
    saved = os.path.join(WORK_DIR, f"n{n}_c{clusters}_s{sample}_e{epochs}_centroids.npy")
    if training is None and reuse and os.path.exists(saved):
        training = Training(np.load(saved), None, sample)
        log(f"sample-train: the centroids of an earlier run ({saved})")
    if training is None:
        stage, training = timed("sample-train", "vec", sample, lambda: train_centroids(
            manifest, clusters, epochs, "eucl", True, sample), log)
        stage.note = (f"{sample} sampled vectors, {clusters} clusters, {epochs} epochs, every "
                      f"core of the client")
        stages.append(stage)
        np.save(saved, training.centroids)
    manifest = _file_layout(layout, manifest, mpath, training, clusters, epochs, stages, log)
    answers[layout, "floats"] = _serve(mpath, layout, False, qs, batch, nprobe, cpus, cluster,
                                       stages, log)
    if codes:
        info = check_codes(codes)

        def encode():
            m = Manifest.load(mpath)
            m.codes = info
            return replace_shards(m, mpath, encoded(m, m.shards, info, on_ray=True), keep=False)

        stage, m = timed(f"{layout}: encode {codes} (Ray tasks)", "vec", n, encode, log)
        size = sum(s.codes.size for s in m.shards)
        stage.note = (f"{size / 2**20:,.0f} MiB of codes, {size / n:.1f} B/vector (floats "
                      f"{4 * DIM + 4} B/vector)")
        stages.append(stage)
        answers[layout, "codes"] = _serve(mpath, layout, True, qs, batch, nprobe, cpus, cluster,
                                          stages, log)
        found = sum(len(set(a) & set(b)) for a, b in zip(answers[layout, "codes"].tolist(),
                                                         answers[layout, "floats"].tolist()))
        log(f"{layout}: codes find {found / answers[layout, 'floats'].size:.3f} of the float IVF "
            f"answer's ids at nprobe {nprobe} (default pool)")
    if not keep:
        shutil.rmtree(out, ignore_errors=True)
    return training


def run(n: int, shards: int, clusters: int, sample: int, epochs: int, queries: int,
        batch: int, nprobe: int, keep: bool, layouts: List[str], codes: Optional[str],
        nodes: int, node_cpus: int, reuse: bool = False, log=print) -> List[Stage]:
    stages: List[Stage] = []
    record = n * (DIM + 1) * 4
    made = not os.path.exists(cached_fvecs_path(DATA_DIR, n))
    stage, source = timed("make data", "vec", n, lambda: cached_fvecs(DATA_DIR, n), log)
    stage.note = "made now" if made else "made by an earlier run: this is the check only"
    stage.bytes = record
    stages.append(stage)
    base = read_fvecs(source, limit=20000)
    qs = queries_like(base, queries)
    del base

    ray = import_ray()
    cluster = LoopbackNodes(nodes, node_cpus) if nodes else None
    training = None
    try:
        if cluster is not None:
            ray.init(address=cluster.address, log_to_driver=False)
        else:
            # A cluster of this run's own on loopback (never one found on the machine).
            ray.init(address="local", include_dashboard=False, log_to_driver=False,
                     _node_ip_address="127.0.0.1", _system_config={"worker_niceness": 0})
        cpus = node_cpus if cluster is not None else 1
        answers: dict = {}
        for layout in layouts:
            training = _run_layout(layout, source, n, shards, clusters, sample, epochs, qs,
                                   batch, nprobe, keep, codes, cpus, cluster, training, reuse,
                                   answers, stages, log)
        if len(layouts) > 1:
            same = all(np.array_equal(answers[layouts[0], k], answers[layout, k])
                       for layout in layouts[1:] for k in ("floats",))
            log(f"float answers identical across layouts on {batch} queries: {same}")
    finally:
        ray.shutdown()
        if cluster is not None:
            cluster.stop()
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
    ap.add_argument("--shards", type=int, default=4)
    ap.add_argument("--clusters", type=int, default=4096)
    ap.add_argument("--sample", type=int, default=409_600, help="vectors K-Means trains on")
    ap.add_argument("--epochs", type=int, default=10)
    ap.add_argument("--queries", type=int, default=5_000)
    ap.add_argument("--batch", type=int, default=1000)
    ap.add_argument("--nprobe", type=int, default=16)
    ap.add_argument("--keep", action="store_true", help="keep the shard files afterwards")
    ap.add_argument("--layouts", nargs="+", choices=("ids", "lists"), default=["ids", "lists"])
    ap.add_argument("--codes", choices=("pq4", "rabitq", "none"), default="pq4",
                    help="encode the shards and serve them with codes too")
    ap.add_argument("--nodes", type=int, default=4,
                    help="worker nodes of a loopback cluster, each a process tree of its own "
                    "(0: one local Ray node)")
    ap.add_argument("--node-cpus", type=int, default=3,
                    help="CPUs of each worker node, all reserved by its shard actor")
    ap.add_argument("--reuse-training", action="store_true",
                    help="file with the centroids an earlier run of the same size trained (so "
                    "that runs of one layout each compare the same lists)")
    args = ap.parse_args(argv)
    load = _load()
    stages = run(args.n, args.shards, args.clusters, args.sample, args.epochs, args.queries,
                 args.batch, args.nprobe, args.keep, args.layouts,
                 None if args.codes == "none" else args.codes, args.nodes, args.node_cpus,
                 args.reuse_training)
    head = (f"CPU: {cpu_model()}, {os.cpu_count()} cores; load average {load} at the start, "
            f"{_load()} at the end\nn={args.n} dim={DIM} shards={args.shards} "
            f"clusters={args.clusters} sample={args.sample} epochs={args.epochs} simd=on "
            f"nodes={args.nodes} node_cpus={args.node_cpus} codes={args.codes} clock=wall")
    print_table(stages, head)


if __name__ == "__main__":
    run_main(main)
