"""Whole batches through quorant_batch against peers measured in the same run:

- IVF: quorant_batch.search against faiss IndexIVFFlat, all queries in one call, on one thread
  and on every core, over nprobe, compared at matched recall@10. Both indexes have the same
  centroids (faiss K-Means on a sample) and the same lists (quorant_batch.assign), so recall
  matches nprobe for nprobe. Thread scaling of quorant's batches from 1 to every core.
- Exhaustive: quorant_batch.search on one thread against quorant's one-query-per-call search and
  faiss IndexFlatL2 batched on one thread.
- assign: the nearest centroid of every vector against the per-vector k=1 search loop that
  quorant_cluster used for filing (measured on a slice, its rate applies to the whole).

One-thread figures are timed in this process's CPU time, which stays fair when other work shares
the cores; every-core figures in wall time, labelled so. Every line carries its setup.

    python -m benchmarks.bench_batch [--sizes 1000000] [--real] [--queries 1000] [--only ivf]

The peers are imported where they are used, after the command has loaded faiss
(common.load_faiss).
"""
import argparse
import os
import time

import numpy as np

import quorant_batch
from benchmarks import common, datasets
from benchmarks.common import K, log, qps_at
from benchmarks.records import SweepPoint

TARGETS = (0.90, 0.95)
CORES = len(os.sched_getaffinity(0))  # what quorant_batch uses when threads=None


def timed(call, min_seconds, clock, cpu_out=None):
    """Runs call() until min_seconds of `clock` have passed (after one warm-up call). Returns
    calls per second and the first result; cpu_out, when given, receives the calls per second of
    this process's CPU time over the same calls (all threads together)."""
    first = call()
    calls, spent, cpu = 0, 0.0, 0.0
    while spent < min_seconds:
        t, c = clock(), time.process_time()
        call()
        spent += clock() - t
        cpu += time.process_time() - c
        calls += 1
    if cpu_out is not None:
        cpu_out.append(calls / cpu)
    return calls / spent, first


def clock_for(threads):
    return time.process_time if threads == 1 else time.perf_counter


def clock_name(threads):
    return "cpu" if threads == 1 else "wall"


def shared_ivf(ds, data_dir, sample=100_000, iters=10):
    """A quorant index and a faiss IndexIVFFlat with the same centroids and lists."""
    import faiss
    from quorant_cluster.files import write_ivf

    rng = np.random.default_rng(common.SEED)
    pick = rng.choice(ds.n, size=min(sample, ds.n), replace=False)
    km = faiss.Kmeans(ds.dim, ds.clusters, niter=iters, seed=common.SEED)
    km.train(np.ascontiguousarray(ds.base[np.sort(pick)]))
    centroids = np.ascontiguousarray(km.centroids, dtype=np.float32)
    assignment = quorant_batch.assign(centroids, ds.base)
    order = np.argsort(assignment, kind="stable")
    bounds = np.searchsorted(assignment[order], np.arange(ds.clusters + 1))
    lists = [order[bounds[c]:bounds[c + 1]].astype(np.int32) for c in range(ds.clusters)]
    path = os.path.join(data_dir, f"batch_{ds.cache_key}_{ds.clusters}.ivf")
    write_ivf(path, centroids, lists)
    idx = common.new_quorant_index()
    with common.native_stdout_silenced():
        quorant_batch.add(idx, ds.base)
        idx.load_index(path)
    os.remove(path)
    quantizer = faiss.IndexFlatL2(ds.dim)
    quantizer.add(centroids)
    ivf = faiss.IndexIVFFlat(quantizer, ds.dim, ds.clusters)
    ivf.add(ds.base)
    return idx, ivf, quantizer


def ivf(ds, data_dir, nprobes, min_seconds):
    import faiss
    from threadpoolctl import threadpool_limits

    idx, index, quantizer = shared_ivf(ds, data_dir)
    queries, truth = ds.queries, ds.truth
    setup = common.setup_line(n=ds.n, dim=ds.dim, clusters=ds.clusters, k=K,
                              queries=len(queries), simd="on")
    log(f"[ivf] {ds.name}: {setup}; batched, nprobe {nprobes}")
    series = {}
    for threads in sorted({1, CORES}):
        clock = clock_for(threads)
        q_points, f_points, cpu_rates = [], [], []
        faiss.omp_set_num_threads(threads)
        with threadpool_limits(limits=threads):
            for nprobe in nprobes:
                def batch(nprobe=nprobe, threads=threads):
                    return quorant_batch.search(idx, queries, k=K, nprobe=nprobe, threads=threads)

                qps, (ids, _) = timed(batch, min_seconds, clock, cpu_rates)
                q_points.append(
                    SweepPoint(nprobe, common.recall_at(ids, truth), qps * len(queries)))
                index.nprobe = nprobe
                qps, (_, f_ids) = timed(lambda: index.search(queries, K), min_seconds, clock)
                f_points.append(
                    SweepPoint(nprobe, common.recall_at(f_ids, truth), qps * len(queries)))
                q, f = q_points[-1], f_points[-1]
                log(f"  threads={threads} ({clock_name(threads)}) nprobe={nprobe:<3d} recall@10"
                    f" quorant {q.recall:.4f} faiss {f.recall:.4f}; qps quorant {q.qps:9.1f}"
                    f" faiss {f.qps:9.1f} ({q.qps / f.qps:.2f}x)")
        series[threads] = (q_points, f_points, cpu_rates)
        for target in TARGETS:
            q, f = qps_at(q_points, target, "nprobe"), qps_at(f_points, target, "nprobe")
            if q and f:
                log(f"  threads={threads} at recall {target:.2f}: quorant {q['qps']:.1f} qps"
                    f" ({q['where']}), faiss {f['qps']:.1f} qps ({f['where']}):"
                    f" {q['qps'] / f['qps']:.2f}x")
    faiss.omp_set_num_threads(1)
    if CORES > 1:
        # On a loaded machine the wall-time ratio understates the scaling; the CPU-time ratio
        # shows what the threads cost beside the one-thread run (1.00 = no overhead at all).
        for a, b, cpu in zip(series[1][0], series[CORES][0], series[CORES][2]):
            log(f"  scaling nprobe={a.param}: quorant {CORES} threads (wall) / 1 thread (cpu)"
                f" = {b.qps / a.qps:.2f}x; CPU time per query {CORES} threads / 1 thread"
                f" = {a.qps / (cpu * len(queries)):.2f}")


def exhaustive(ds, min_seconds, batch_queries=256, one_call_queries=20):
    import faiss
    from threadpoolctl import threadpool_limits

    idx = common.new_quorant_index()
    with common.native_stdout_silenced():
        quorant_batch.add(idx, ds.base)
    queries = ds.queries[:batch_queries]
    setup = common.setup_line(n=ds.n, dim=ds.dim, k=K, queries=len(queries), simd="on")
    log(f"[exhaustive] {ds.name}: {setup}")
    flat = faiss.IndexFlatL2(ds.dim)
    flat.add(ds.base)
    with common.one_thread():
        faiss.omp_set_num_threads(1)
        one, _ = common.run_queries(lambda q: idx.search(q, K), ds.queries[:one_call_queries],
                                    min_seconds)
        batched, _ = timed(lambda: quorant_batch.search(idx, queries, k=K, threads=1),
                           min_seconds, time.process_time)
        batched *= len(queries)
        f_qps, _ = timed(lambda: flat.search(queries, K), min_seconds, time.process_time)
        f_qps *= len(queries)
    log(f"  1 thread (cpu): one query per call {one:.1f} qps; quorant_batch {batched:.1f} qps"
        f" ({batched / one:.2f}x one per call); faiss IndexFlatL2 batched {f_qps:.1f} qps"
        f" (quorant_batch {batched / f_qps:.2f}x faiss)")
    if CORES > 1:
        many, _ = timed(lambda: quorant_batch.search(idx, queries, k=K, threads=CORES),
                        min_seconds, time.perf_counter)
        faiss.omp_set_num_threads(CORES)
        with threadpool_limits(limits=CORES):
            f_many, _ = timed(lambda: flat.search(queries, K), min_seconds, time.perf_counter)
        faiss.omp_set_num_threads(1)
        log(f"  {CORES} threads (wall): quorant_batch {many * len(queries):.1f} qps"
            f" ({many / (batched / len(queries)):.2f}x its 1 thread); faiss IndexFlatL2"
            f" {f_many * len(queries):.1f} qps")


def loop_assign(centroids, vectors):
    """The per-vector filing loop: an index holding the centroids, one k=1 search per vector."""
    finder = common.new_quorant_index()
    with common.native_stdout_silenced():
        for c in centroids:
            finder.add_vector(c)
    flt_max = float(np.finfo(np.float32).max)
    out = np.empty(len(vectors), dtype=np.int32)
    for i, v in enumerate(vectors):
        (c, d), = finder.search(v, 1, 1, "eucl")
        out[i] = c if d < flt_max else 0
    return out


def assign(ds, min_seconds, clusters=1024, loop_slice=5_000):
    rng = np.random.default_rng(common.SEED)
    centroids = np.ascontiguousarray(ds.base[rng.choice(ds.n, clusters, replace=False)])
    setup = common.setup_line(n=ds.n, dim=ds.dim, clusters=clusters, simd="on")
    log(f"[assign] {ds.name}: {setup}")
    t = time.process_time()
    ref = loop_assign(centroids, ds.base[:loop_slice])
    loop_rate = loop_slice / (time.process_time() - t)
    rate, got = timed(lambda: quorant_batch.assign(centroids, ds.base, threads=1), min_seconds,
                      time.process_time)
    assert np.array_equal(got[:loop_slice], ref), "assign differs from the loop"
    rate *= ds.n
    log(f"  1 thread (cpu): search loop {loop_rate:,.0f} vectors/s (on {loop_slice:,});"
        f" quorant_batch.assign {rate:,.0f} vectors/s ({rate / loop_rate:.1f}x)")
    if CORES > 1:
        many, _ = timed(lambda: quorant_batch.assign(centroids, ds.base, threads=CORES),
                        min_seconds, time.perf_counter)
        log(f"  {CORES} threads (wall): quorant_batch.assign {many * ds.n:,.0f} vectors/s"
            f" ({many * ds.n / loop_rate:.1f}x the loop)")


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    datasets.add_data_args(ap, sizes="1000000")
    ap.add_argument("--queries", type=int, default=1000)
    ap.add_argument("--nprobe", default="1,2,4,8,16,32")
    ap.add_argument("--min-seconds", type=float, default=1.0)
    ap.add_argument("--only", default="ivf,exhaustive,assign")
    args = ap.parse_args(argv)
    common.load_faiss()
    parts = args.only.split(",")
    nprobes = [int(p) for p in args.nprobe.split(",") if p]
    log(f"CPU: {common.cpu_model()}, {CORES} usable cores; load average at start"
        f" {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    for ds in datasets.cli_datasets(args, args.queries):
        if "ivf" in parts:
            ivf(ds, args.data, nprobes, args.min_seconds)
        if "exhaustive" in parts:
            exhaustive(ds, args.min_seconds)
        if "assign" in parts:
            assign(ds, args.min_seconds)
        log(f"load average now {' '.join(f'{x:.2f}' for x in os.getloadavg())}")


if __name__ == "__main__":
    common.run_main(main, needs=("faiss", "threadpoolctl"))
