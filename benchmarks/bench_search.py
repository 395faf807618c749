"""Search, one query per call from Python on one thread, against peers measured in the same run:

- exhaustive: quorant untrained (in memory and mapped) against faiss IndexFlatL2 and a NumPy
  brute force, with the scan rate set against the machine's single-core read bandwidth;
- IVF: recall@10 against queries per second, quorant (trained with build_index over the mapped
  file) and faiss IndexIVFFlat (over faiss's own K-Means centroids, same number of lists) over
  nprobe, hnswlib over ef; faiss on two threads with all queries in one call as context only.

The report calls exhaustive() and ivf_sweep(); run alone, this measures the exhaustive search:

    python -m benchmarks.bench_search [--sizes 100000,1000000] [--real]

The peers are imported where they are used, after the command has loaded faiss
(common.load_faiss).
"""
import argparse
import json
import os
import time

import numpy as np

from benchmarks import common, datasets
from benchmarks.common import K, log, mapped_index
from benchmarks.records import Exhaustive, ExhaustiveRow, HnswBuild, IvfSweep, SweepPoint


def run_batched(search_all, min_seconds):
    """All queries in one call, repeated until `min_seconds` of wall time have passed."""
    search_all()
    first, calls, spent = None, 0, 0.0
    while first is None or spent < min_seconds:
        t = time.perf_counter()
        out = search_all()
        spent += time.perf_counter() - t
        calls += 1
        first = out if first is None else first
    return calls / spent, first


def exhaustive(ds, bandwidth, min_seconds=0.5, flat_work=1e8):
    """Untrained quorant (in memory and mapped), faiss IndexFlatL2 and NumPy, one query per call,
    each over about `flat_work` vectors. Returns the record and the mapped quorant index, which
    training reuses."""
    import faiss
    from threadpoolctl import threadpool_limits
    from tqdm import tqdm

    nq = min(len(ds.queries), max(20, int(flat_work / ds.n)))
    queries, truth = ds.queries[:nq], ds.truth[:nq]
    setup = common.setup_line(n=ds.n, dim=ds.dim, k=K, queries=nq, simd="on", threads=1,
                              clock="cpu")
    log(f"[exhaustive] {ds.name}: {setup}")
    mapped = mapped_index(ds)
    in_memory = common.new_quorant_index()
    for row in tqdm(ds.base, desc="quorant add_vector", leave=False, mininterval=1.0):
        in_memory.add_vector(row)
    flat = faiss.IndexFlatL2(ds.dim)
    flat.add(ds.base)
    base_sq = (ds.base.astype(np.float64) ** 2).sum(1).astype(np.float32)

    def numpy_search(q):  # the best NumPy form: norms precomputed, one sgemv, argpartition
        d = ds.base @ q
        d *= -2.0
        d += base_sq
        part = np.argpartition(d, K)[:K]
        return part[np.argsort(d[part])]

    methods = [
        ("quorant", "in memory", lambda q: in_memory.search(q, K), common.quorant_ids),
        ("quorant", "mapped", lambda q: mapped.search(q, K), common.quorant_ids),
        ("faiss IndexFlatL2", "in memory", lambda q: flat.search(q[None], K)[1][0], list),
        ("NumPy (sgemv + argpartition)", "in memory", numpy_search, list),
    ]
    rows = []
    with common.one_thread():
        for name, storage, fn, ids in tqdm(methods, desc=f"exhaustive {ds.name}", leave=False):
            qps, answers = common.run_queries(fn, queries, min_seconds)
            scan = qps * ds.scan_bytes / 1e9
            rows.append(ExhaustiveRow(ds.name, name, storage, 1, qps, scan, scan / bandwidth,
                                      common.recall_at(ids(answers), truth), nq))
            log(f"  {name:30s} {storage:9s} {qps:9.1f} qps  scan {scan:6.2f} GB/s"
                f" ({scan / bandwidth:.2f} of read bandwidth)  recall@10 {rows[-1].recall:.4f}")
    in_memory = None  # frees the store; the closures above are done with it
    with threadpool_limits(limits=2):
        faiss.omp_set_num_threads(2)
        try:
            calls, out = run_batched(lambda: flat.search(queries, K)[1], min_seconds)
        finally:
            faiss.omp_set_num_threads(1)
    qps = calls * nq
    scan = qps * ds.scan_bytes / 1e9
    rows.append(ExhaustiveRow(ds.name, "faiss IndexFlatL2", "in memory", 2, qps, scan,
                              scan / bandwidth, common.recall_at(out, truth), nq, context=True))
    log(f"  context: faiss IndexFlatL2, 2 threads, all {nq} queries in one call, wall time:"
        f" {qps:.1f} qps")
    return Exhaustive(ds.name, setup, rows), mapped


def hnsw_index(ds, data_dir, m=16, efc=100, threads=2):
    """The hnswlib graph over the base, built once on `threads` threads and cached."""
    import hnswlib
    from tqdm import tqdm

    stem = f"hnsw_{ds.cache_key}_M{m}_efc{efc}"
    path = os.path.join(data_dir, stem + ".bin")
    meta_path = os.path.join(data_dir, stem + ".json")
    index = hnswlib.Index(space="l2", dim=ds.dim)
    if os.path.exists(path) and os.path.exists(meta_path):
        index.load_index(path, max_elements=ds.n)
        with open(meta_path) as f:
            meta = json.load(f)
        return index, HnswBuild(m, efc, meta["threads"], meta["build_wall_s"], cached=True)
    index.init_index(max_elements=ds.n, ef_construction=efc, M=m, random_seed=common.SEED)
    index.set_num_threads(threads)
    t = time.perf_counter()
    step = 50_000
    for start in tqdm(range(0, ds.n, step), desc=f"hnswlib build {ds.name}", leave=False):
        stop = min(ds.n, start + step)
        index.add_items(ds.base[start:stop], np.arange(start, stop))
    build = HnswBuild(m, efc, threads, time.perf_counter() - t, cached=False)
    index.save_index(path + ".tmp")
    os.replace(path + ".tmp", path)
    with open(meta_path, "w") as f:
        json.dump(dict(build_wall_s=build.build_wall_s, threads=threads), f)
    return index, build


def ivf_sweep(ds, mapped, centroids, nprobes, efs, data_dir, min_seconds=0.5, hnsw_m=16,
              hnsw_efc=100, hnsw_threads=2):
    """The matched-recall comparison over the trained `mapped` index; faiss's IndexIVFFlat uses
    `centroids` (its own K-Means) with as many lists."""
    import faiss
    from threadpoolctl import threadpool_limits
    from tqdm import tqdm

    setup = common.setup_line(n=ds.n, dim=ds.dim, clusters=ds.clusters, k=K,
                              queries=len(ds.queries), simd="on", threads=1, clock="cpu")
    log(f"[ivf] {ds.name}: {setup}; nprobe {nprobes}; hnswlib M={hnsw_m}"
        f" ef_construction={hnsw_efc} ef {efs}")
    quantizer = faiss.IndexFlatL2(ds.dim)
    quantizer.add(centroids)
    ivf = faiss.IndexIVFFlat(quantizer, ds.dim, ds.clusters)
    ivf.add(ds.base)
    queries, truth = ds.queries, ds.truth
    out = IvfSweep(ds.name, setup)

    def point(series, param, qps, ids):
        series.append(SweepPoint(param, common.recall_at(ids, truth), qps))
        return series[-1].recall

    with common.one_thread():
        for nprobe in tqdm(nprobes, desc=f"IVF sweep {ds.name}", leave=False):
            def probe(q, nprobe=nprobe):
                return mapped.search(q, K, nprobe)

            qps, ans = common.run_queries(probe, queries, min_seconds)
            q_rec = point(out.quorant, nprobe, qps, common.quorant_ids(ans))
            ivf.nprobe = nprobe
            f_qps, ans = common.run_queries(lambda q: ivf.search(q[None], K)[1][0], queries,
                                            min_seconds)
            f_rec = point(out.faiss, nprobe, f_qps, ans)
            log(f"  nprobe={nprobe:<3d} recall@10 quorant {q_rec:.4f} faiss {f_rec:.4f};"
                f" qps quorant {qps:8.1f} faiss {f_qps:8.1f} ({qps / f_qps:.2f}x)")

    hnsw, out.hnsw = hnsw_index(ds, data_dir, hnsw_m, hnsw_efc, hnsw_threads)
    how = "cached from an earlier run" if out.hnsw.cached else "built in this run"
    log(f"  hnswlib graph M={hnsw_m} ef_construction={hnsw_efc}: {out.hnsw.build_wall_s:.1f} s"
        f" wall on {out.hnsw.threads} threads ({how})")
    hnsw.set_num_threads(1)
    with common.one_thread():
        for ef in tqdm(efs, desc=f"hnswlib sweep {ds.name}", leave=False):
            hnsw.set_ef(max(ef, K))
            qps, ans = common.run_queries(
                lambda q: hnsw.knn_query(q[None], k=K, num_threads=1)[0][0], queries, min_seconds)
            rec = point(out.hnswlib, ef, qps, ans)
            log(f"  ef={ef:<4d} recall@10 hnswlib {rec:.4f}; qps {qps:8.1f}")
    hnsw = None  # frees the graph; the closure above is done with it

    with threadpool_limits(limits=2):
        faiss.omp_set_num_threads(2)
        try:
            for nprobe in nprobes:
                ivf.nprobe = nprobe
                calls, ids = run_batched(lambda: ivf.search(queries, K)[1], min_seconds)
                rec = point(out.faiss_2t_batched, nprobe, calls * len(queries), ids)
                log(f"  context: faiss 2 threads, batched, nprobe={nprobe}: recall@10 {rec:.4f}"
                    f" {calls * len(queries):.1f} qps (wall)")
        finally:
            faiss.omp_set_num_threads(1)
    return out


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    datasets.add_data_args(ap)
    ap.add_argument("--queries", type=int, default=500, help="queries (default: %(default)s)")
    args = ap.parse_args(argv)
    common.load_faiss()
    with common.one_thread():
        bandwidth = common.read_bandwidth_gbs()
    log(f"cpu {common.cpu_model()}; single-core read bandwidth {bandwidth:.2f} GB/s")
    for ds in datasets.cli_datasets(args, args.queries):
        exhaustive(ds, bandwidth)


if __name__ == "__main__":
    common.run_main(main, needs=("faiss", "hnswlib", "threadpoolctl"))
