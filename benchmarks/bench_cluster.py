"""Shards on a local Ray cluster against one in-process index: batch queries per second of S
shard actors (one CPU each) on this machine's cores, exhaustive and IVF, the cost of fanning a
single query out, and each actor's resident memory.

    python -m benchmarks.bench_cluster [--n 1000000] [--shards 2] [--repeats 2]

Data: the clustered SIFT-like set of common.py (written once under bench-results/data/), split
and trained once under bench-results/cluster/. Times are wall clock: the shards run in other
processes, so process CPU time would not see them; other work on the machine counts against both
sides, so the load average is printed with the figures.
"""
from __future__ import annotations

import argparse
import os
import time
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, List, Optional

from benchmarks.common import (DATA_DIR, DIM, K, cached_fvecs, cpu_model, log, one_index,
                               prepared_shards, queries_like, read_fvecs, run_main, setup_line)

if TYPE_CHECKING:
    from quorant_cluster import ShardedIndex

@dataclass
class ThroughputRecord:
    """Batch queries per second, sharded against one in-process index, one repeat."""
    path: str  # "exhaustive" or "ivf"
    nprobe: int
    shards: int
    queries: int
    repeat: int
    in_process_qps: float
    sharded_qps: float
    # The same from CPU time, which other work on the machine does not inflate: the in-process
    # loop's own CPU time, and for the shards the busiest actor's (the batch's critical path when
    # every actor has a core to itself).
    in_process_cpu_qps: float
    sharded_cpu_qps: float

    @property
    def speedup(self) -> float:
        return self.sharded_qps / self.in_process_qps

    @property
    def cpu_speedup(self) -> float:
        return self.sharded_cpu_qps / self.in_process_cpu_qps


@dataclass
class FanoutRecord:
    """Mean wall time of one search() call, one query at a time."""
    shards: int
    nprobe: int
    queries: int
    repeat: int
    in_process_us: float
    sharded_us: float


@dataclass
class ActorMemoryRecord:
    """A shard actor's resident memory after the exhaustive runs, in MiB, as the kernel splits
    it: anonymous memory is the process's own; file pages are the mapped shard in the page cache,
    shared with every process that maps it."""
    shard: int
    pid: int
    shard_file_mib: float
    rss_mib: float
    anon_mib: float
    file_mib: float
    shard_mapped_mib: float  # the shard file's resident pages in this process
    shard_huge_share: float  # of those, the share mapped as huge pages
    session: int  # with autogroup scheduling the kernel shares CPU per session first


@dataclass
class ClusterBenchResult:
    cpu: str
    setup: str
    load_before: str
    load_after: str = ""
    throughput: List[ThroughputRecord] = field(default_factory=list)
    fanout: List[FanoutRecord] = field(default_factory=list)
    memory: List[ActorMemoryRecord] = field(default_factory=list)
    in_process_rss_mib: float = 0.0
    in_process_huge_share: float = 0.0  # of the source file's resident pages, huge pages


def _load() -> str:
    return " ".join(f"{x:.2f}" for x in os.getloadavg())


def _autogroup() -> str:
    try:
        with open("/proc/sys/kernel/sched_autogroup_enabled") as f:
            return "on" if f.read().strip() == "1" else "off"
    except OSError:
        return "absent"


def _rss_mib() -> float:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def time_in_process(idx, queries, nprobe: int) -> tuple[float, float]:
    """Wall and CPU seconds of one search call per query."""
    t, c = time.perf_counter(), time.process_time()
    for q in queries:
        idx.search(q, K, nprobe)
    return time.perf_counter() - t, time.process_time() - c


def time_sharded(sharded: ShardedIndex, queries, nprobe: int) -> tuple[float, float]:
    """Wall seconds of one batch call, and the CPU seconds of its busiest shard actor."""
    before = [i["cpu_seconds"] for i in sharded.process_info()]
    t = time.perf_counter()
    sharded.search_batch(queries, K, nprobe)
    wall = time.perf_counter() - t
    after = [i["cpu_seconds"] for i in sharded.process_info()]
    return wall, max(a - b for a, b in zip(after, before))


def run(n: int = 1_000_000, shards: int = 2, clusters: int = 1024, epochs: int = 5,
        exhaustive_queries: int = 100, ivf_queries: int = 2000, nprobes=(1, 16),
        fanout_queries: int = 300, repeats: int = 2) -> ClusterBenchResult:
    """Measures everything and returns the records."""
    from quorant_cluster import Manifest, ShardedIndex
    from quorant_cluster.client import connect
    from quorant_cluster.serve import mapped_file_kb
    from quorant_cluster.util import import_ray

    source = cached_fvecs(DATA_DIR, n)
    base = read_fvecs(source, limit=20000)
    queries = queries_like(base, max(exhaustive_queries, ivf_queries, fanout_queries))
    del base
    result = ClusterBenchResult(
        cpu=f"{cpu_model()}, {os.cpu_count()} cores",
        setup=setup_line(n=n, dim=DIM, shards=shards, clusters=clusters, k=K, simd="on",
                         actor_cpus=1, clock="wall"),
        load_before=_load())
    ivf_mpath, flat_mpath = prepared_shards(source, shards, clusters, epochs)
    single_mpath, _ = prepared_shards(source, 1, clusters, epochs)
    one = {"exhaustive": one_index(flat_mpath), "ivf": one_index(ivf_mpath)}
    connect(None)
    ray = import_ray()

    cases = [("exhaustive", 0, exhaustive_queries)] + [("ivf", p, ivf_queries) for p in nprobes]
    for path, mpath in (("exhaustive", flat_mpath), ("ivf", ivf_mpath)):
        with ShardedIndex(mpath, num_cpus=1.0, timeout=1800) as sharded:
            # Page the whole file in once on both sides, so no run pays for reading the disk.
            time_in_process(one[path], queries[:1], clusters)
            sharded.search_batch(queries[:1], K, clusters)
            for rep in range(1, repeats + 1):
                for _, nprobe, nq in (c for c in cases if c[0] == path):
                    q = queries[:nq]
                    t_one, c_one = time_in_process(one[path], q, nprobe)
                    t_sh, c_sh = time_sharded(sharded, q, nprobe)
                    rec = ThroughputRecord(path, nprobe, shards, nq, rep, nq / t_one, nq / t_sh,
                                           nq / c_one, nq / c_sh)
                    result.throughput.append(rec)
                    log(f"  {path:10s} nprobe={nprobe:<4d} repeat {rep}: in-process "
                        f"{rec.in_process_qps:9.1f} qps, {shards} shards "
                        f"{rec.sharded_qps:9.1f} qps, {rec.speedup:.2f}x wall, "
                        f"{rec.cpu_speedup:.2f}x by CPU time")
            if path == "exhaustive":
                sizes = [s.vectors.size for s in Manifest.load(mpath).shards]
                for s, info in enumerate(sharded.process_info()):
                    result.memory.append(ActorMemoryRecord(
                        s, info["pid"], sizes[s] / 2**20, info["VmRSS"] / 1024,
                        info["RssAnon"] / 1024, info["RssFile"] / 1024,
                        info["shard_rss_kb"] / 1024,
                        info["shard_huge_kb"] / max(1, info["shard_rss_kb"]), info["session"]))
    # Both fan-out deployments at once, on half a CPU per actor, so their runs alternate.
    idx = one["ivf"]
    with ShardedIndex(ivf_mpath, num_cpus=0.5, timeout=1800) as sharded:
        result.in_process_rss_mib = _rss_mib()
        rss, huge = mapped_file_kb(source)
        result.in_process_huge_share = huge / max(1, rss)
        fan = [(sharded, shards)]
        with ShardedIndex(single_mpath, num_cpus=0.5, timeout=1800) as single:
            single.search_batch(queries[:2], K, 10**6)
            fan.append((single, 1))
            for rep in range(1, repeats + 1):
                for client, s in sorted(fan, key=lambda f: f[1]):
                    q = queries[:fanout_queries]
                    t_one, _ = time_in_process(idx, q, 1)
                    t = time.perf_counter()
                    for row in q:
                        client.search(row, K, 1)
                    t_sh = time.perf_counter() - t
                    rec = FanoutRecord(s, 1, len(q), rep, t_one / len(q) * 1e6,
                                       t_sh / len(q) * 1e6)
                    result.fanout.append(rec)
                    log(f"  single query, {s} shard(s), nprobe=1, repeat {rep}: in-process "
                        f"{rec.in_process_us:8.1f} us, sharded {rec.sharded_us:8.1f} us")
    ray.shutdown()
    result.load_after = _load()
    return result


def print_report(r: ClusterBenchResult) -> None:
    print(f"\nCPU: {r.cpu}; load average {r.load_before} at the start, {r.load_after} at the end")
    print(f"Setup: {r.setup}")
    print("\nBatch throughput (one search_batch call against one query per call in-process):")
    print("(wall: as measured on the shared machine; cpu: from CPU seconds, the shards' batch "
          "taking its busiest actor's)")
    print(f"{'path':12s} {'nprobe':>6s} {'queries':>7s} {'rep':>3s} {'in-process qps':>15s} "
          f"{'sharded qps':>12s} {'speedup':>8s} {'cpu in-proc':>12s} {'cpu sharded':>12s} "
          f"{'cpu speedup':>11s}")
    for t in r.throughput:
        nprobe = "-" if t.path == "exhaustive" else str(t.nprobe)
        print(f"{t.path:12s} {nprobe:>6s} {t.queries:7d} {t.repeat:3d} {t.in_process_qps:15.1f} "
              f"{t.sharded_qps:12.1f} {t.speedup:7.2f}x {t.in_process_cpu_qps:12.1f} "
              f"{t.sharded_cpu_qps:12.1f} {t.cpu_speedup:10.2f}x")
    print("\nSingle-query fan-out (search() one query at a time, nprobe=1):")
    print(f"{'shards':>6s} {'rep':>3s} {'in-process us':>14s} {'sharded us':>11s} "
          f"{'added us':>9s}")
    for f in r.fanout:
        print(f"{f.shards:6d} {f.repeat:3d} {f.in_process_us:14.1f} {f.sharded_us:11.1f} "
              f"{f.sharded_us - f.in_process_us:9.1f}")
    print("\nResident memory per shard actor after the exhaustive runs (MiB):")
    print(f"{'shard':>5s} {'pid':>8s} {'file':>8s} {'RSS':>8s} {'anon':>8s} {'file pages':>10s} "
          f"{'shard mapped':>12s} {'as huge pages':>13s}")
    for m in r.memory:
        print(f"{m.shard:5d} {m.pid:8d} {m.shard_file_mib:8.1f} {m.rss_mib:8.1f} "
              f"{m.anon_mib:8.1f} {m.file_mib:10.1f} {m.shard_mapped_mib:12.1f} "
              f"{m.shard_huge_share:12.0%}")
    sessions = sorted({m.session for m in r.memory})
    print(f"sessions: in-process {os.getsid(0)}, shard actors {sessions}; kernel autogroup "
          f"{_autogroup()} (when on, CPU is shared per session first: actors in one session "
          f"together get what one busy session gets)")
    print(f"in-process indexes' whole process (two indexes mapping the source): RSS "
          f"{r.in_process_rss_mib:.1f} MiB; source file mapped as huge pages: "
          f"{r.in_process_huge_share:.0%}")


def main(argv: Optional[List[str]] = None) -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--n", type=int, default=1_000_000,
                    help="clustered vectors (dim 128) (default: %(default)s)")
    ap.add_argument("--shards", type=int, default=2, help="shard actors (default: %(default)s)")
    ap.add_argument("--clusters", type=int, default=1024,
                    help="IVF lists (default: %(default)s)")
    ap.add_argument("--epochs", type=int, default=5,
                    help="K-Means epochs, trained once (default: %(default)s)")
    ap.add_argument("--exhaustive-queries", type=int, default=100,
                    help="queries per exhaustive batch (default: %(default)s)")
    ap.add_argument("--ivf-queries", type=int, default=2000,
                    help="queries per IVF batch (default: %(default)s)")
    ap.add_argument("--repeats", type=int, default=2,
                    help="runs of each measurement (default: %(default)s)")
    args = ap.parse_args(argv)
    print_report(run(args.n, args.shards, args.clusters, args.epochs, args.exhaustive_queries,
                     args.ivf_queries, repeats=args.repeats))


if __name__ == "__main__":
    run_main(main)
