"""K-Means training and IVF search against faiss-cpu, one thread each, in the same run.

Training: quorant.build_index (mapped .fvecs, SIMD on) against faiss.Kmeans with the same number
of clusters and iterations over all points (no subsampling). Prints the time per epoch of both,
their ratio, and quorant's effective pair-distance throughput (vectors x clusters x dim elements
per second, as if every distance were computed; pruning skips most) next to the single-core peak measured here: a float32 512x512 matrix product in NumPy's
BLAS, one thread, in cache.

quorant's fraction of vector-centroid distances skipped in each epoch comes from the native
build-bench/kmeans_distances (`make bench-native`), which trains on the same file with the same
clusters and epochs from its own seeded start; it is left out when that program is not built.

Times are this process's CPU time (time.process_time): every peer runs on this one thread, and
CPU time stays fair when other work shares the machine's cores.

Search: the trained quorant index against faiss IndexIVFFlat over faiss's own centroids from the
same data; one query per call, k=10, recall@10 against exact ground truth and queries per second.
quorant is measured on the mapped file and again on an in-memory copy of the same vectors with the
same index: a mapped record is 516 bytes (its dimension field first), nine cache lines per scored
vector where the in-memory store and faiss's packed lists need eight. The data file's cached pages
are dropped before quorant maps it, so that it is read through the mapping as a file on disk would
be.

    python benchmarks/bench_train.py [--sizes 100000,1000000] [--clusters 256,1024] [--epochs 10]

With --cache both trained indexes are kept under --data (quorant's .ivf, faiss's centroids) and
reused by later runs, which then time search only.
"""
import os

# One thread everywhere, fixed before NumPy or faiss start their pools.
for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[_var] = "1"

import argparse
import json
import subprocess
import sys
import time

import faiss
import numpy as np
from threadpoolctl import threadpool_limits

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_files  # noqa: E402
import common  # noqa: E402
import quorant  # noqa: E402

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
RESULTS = os.path.join(ROOT, "bench-results")
KMEANS_DISTANCES = os.path.join(ROOT, "build-bench", "kmeans_distances")
K = 10
clock = time.process_time


def peak_fma_per_s(size=512, repeats=30):
    """Single-core float32 multiply-add rate of the BLAS: best of `repeats` 512x512 products."""
    rng = np.random.default_rng(0)
    a = rng.random((size, size), dtype=np.float32)
    b = rng.random((size, size), dtype=np.float32)
    with threadpool_limits(limits=1):
        a @ b
        best = float("inf")
        for _ in range(repeats):
            t = clock()
            a @ b
            best = min(best, clock() - t)
    return size**3 / best


def bench_case(path, base, queries, truth, clusters, epochs, nprobes, peak, results, cache):
    n, dim = base.shape
    setup = common.setup_line(n=n, dim=dim, clusters=clusters, epochs=epochs, simd="on", threads=1)
    stem = os.path.join(os.path.dirname(path), f"trained_{n}x{clusters}_e{epochs}")
    cached = cache and os.path.exists(stem + ".ivf") and os.path.exists(stem + ".centroids.npy")

    # Read through the mapping, as a file on disk would be, not from the small pages that the
    # benchmark's own writes left in the page cache (those make every scattered read a TLB miss).
    bench_files.drop_file_cache(path)
    with common.native_stdout_silenced():
        idx = quorant.VectorIndex()
        idx.load_fvecs(path)
        idx.set_simd(True)
        idx.search(base[0].tolist(), 1)  # one exhaustive pass pages the file in, untimed
        if cached:
            idx.load_index(stem + ".ivf")
        else:
            t = clock()
            idx.build_index(clusters, epochs)
            q_train = clock() - t
            if cache:
                idx.save_index(stem + ".ivf")

    if cached:
        centroids = np.load(stem + ".centroids.npy")
        print(f"train {setup}: loaded from {stem}.* (--cache), not timed", flush=True)
    else:
        km = faiss.Kmeans(dim, clusters, niter=epochs, verbose=False, seed=common.SEED,
                          max_points_per_centroid=n)
        t = clock()
        km.train(base)
        f_train = clock() - t
        centroids = km.centroids
        if cache:
            np.save(stem + ".centroids.npy", centroids)
        report_training(setup, n, dim, clusters, epochs, q_train, f_train, peak, results)
        report_skipped(path, setup, clusters, epochs, results)
    search_case(idx, base, queries, truth, clusters, nprobes, centroids, results, stem)


def report_training(setup, n, dim, clusters, epochs, q_train, f_train, peak, results):
    q_epoch, f_epoch = q_train / epochs, f_train / epochs
    throughput = n * clusters * dim * epochs / q_train
    print(f"train {setup}: CPU time quorant {q_epoch * 1e3:.1f} ms/epoch, faiss"
          f" {f_epoch * 1e3:.1f} ms/iter,"
          f" ratio {q_epoch / f_epoch:.2f}x (target <= 0.5x); quorant effective"
          f" {throughput / 1e9:.2f} G pair-elements/s = {throughput / peak:.2f} of peak", flush=True)
    results.append(dict(kind="train", n=n, dim=dim, clusters=clusters, epochs=epochs,
                        quorant_s_per_epoch=q_epoch, faiss_s_per_iter=f_epoch,
                        pair_elements_per_s=throughput, peak_fma_per_s=peak))


def report_skipped(path, setup, clusters, epochs, results):
    """Per-epoch fractions of exact distances skipped and of pairs bracketed by the cheaper form,
    from the native program training on the same file."""
    if not os.path.exists(KMEANS_DISTANCES):
        print(f"train {setup}: skipped fractions need build-bench/kmeans_distances"
              " (make bench-native)", flush=True)
        return
    out = subprocess.run([KMEANS_DISTANCES, path, str(clusters), str(epochs), str(common.SEED)],
                         capture_output=True, text=True, check=True, timeout=3600).stdout
    skipped, bracketed = [], []
    for line in out.splitlines():
        if line.startswith("epoch "):
            words = line.replace(",", "").split()
            skipped.append(float(words[words.index("skipped") + 1]))
            bracketed.append(float(words[words.index("bracketed") + 1]))
    print(f"train {setup}: exact distances skipped per epoch "
          + " ".join(f"{f:.4f}" for f in skipped) + "; pairs bracketed by the cheaper form "
          + " ".join(f"{f:.3f}" for f in bracketed), flush=True)
    results.append(dict(kind="train_skipped", clusters=clusters, epochs=epochs, path=path,
                        skipped=skipped, bracketed=bracketed))


def in_memory_copy(idx, base, stem):
    """An in-memory index over the same vectors with idx's trained state (through an .ivf file)."""
    path = stem + ".search.ivf"
    with common.native_stdout_silenced():
        idx.save_index(path)
        mem = quorant.VectorIndex()
        for v in base:
            mem.add_vector(v)
        mem.set_simd(True)
        mem.load_index(path)
    os.remove(path)
    return mem


def search_case(idx, base, queries, truth, clusters, nprobes, centroids, results, stem):
    n, dim = base.shape
    mem = in_memory_copy(idx, base, stem)
    quantizer = faiss.IndexFlatL2(dim)
    quantizer.add(centroids)
    ivf = faiss.IndexIVFFlat(quantizer, dim, clusters)
    assert ivf.is_trained
    ivf.add(base)
    qlists = [q.tolist() for q in queries]
    # One query over every list first: both sides then start with their vectors paged in (a
    # reloaded quorant index has not touched its mapping yet).
    idx.search(qlists[0], K, clusters)
    mem.search(qlists[0], K, clusters)
    ivf.nprobe = clusters
    ivf.search(queries[:1], K)
    for nprobe in nprobes:
        t = clock()
        mine = [[i for i, _ in idx.search(q, K, nprobe)] for q in qlists]
        q_time = clock() - t
        t = clock()
        for q in qlists:
            mem.search(q, K, nprobe)
        m_time = clock() - t
        ivf.nprobe = nprobe
        theirs = np.empty((len(queries), K), dtype=np.int64)
        t = clock()
        for i in range(len(queries)):
            theirs[i] = ivf.search(queries[i:i + 1], K)[1][0]
        f_time = clock() - t
        q_recall, f_recall = common.recall_at(mine, truth), common.recall_at(theirs, truth)
        q_qps, m_qps, f_qps = (len(queries) / secs for secs in (q_time, m_time, f_time))
        s = common.setup_line(n=n, dim=dim, clusters=clusters, k=K, nprobe=nprobe,
                              queries=len(queries), simd="on", threads=1)
        print(f"search {s}: recall@10 quorant {q_recall:.3f} faiss {f_recall:.3f}"
              f" (diff {q_recall - f_recall:+.3f}); CPU-time qps quorant mapped {q_qps:.0f},"
              f" in memory {m_qps:.0f}, faiss {f_qps:.0f} (ratio mapped {q_qps / f_qps:.2f}x,"
              f" in memory {m_qps / f_qps:.2f}x)", flush=True)
        results.append(dict(kind="search", n=n, dim=dim, clusters=clusters, nprobe=nprobe,
                            queries=len(queries), quorant_recall=q_recall, faiss_recall=f_recall,
                            quorant_qps=q_qps, quorant_in_memory_qps=m_qps, faiss_qps=f_qps))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--sizes", default="100000,1000000")
    ap.add_argument("--clusters", default="256,1024")
    ap.add_argument("--epochs", type=int, default=10)
    ap.add_argument("--nprobe", default="1,4,16,64")
    ap.add_argument("--queries", type=int, default=500)
    ap.add_argument("--skip", default="1000000x1024",
                    help="NxC cases left out (comma-separated; empty runs all)")
    ap.add_argument("--data", default=os.path.join(RESULTS, "data"))
    ap.add_argument("--cache", action="store_true",
                    help="keep both trained indexes under --data and reuse them (training untimed)")
    ap.add_argument("--json", default=os.path.join(RESULTS, "bench_train.json"))
    args = ap.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]
    clusters = [int(c) for c in args.clusters.split(",")]
    nprobes = [int(p) for p in args.nprobe.split(",")]
    skip = {s for s in args.skip.split(",") if s}
    faiss.omp_set_num_threads(1)

    peak = peak_fma_per_s()
    print("setup: " + common.setup_line(cpu=common.cpu_model().replace(" ", "_"), threads=1, dim=common.DIM,
                                        seed=common.SEED, faiss=faiss.__version__))
    print(f"peak: {peak / 1e9:.1f} G FMA/s ({2 * peak / 1e9:.1f} GFLOP/s), NumPy float32 512x512"
          " matmul, 1 thread, best of 30", flush=True)
    results = []
    for n in sizes:
        path = common.cached_fvecs(args.data, n)
        base = common.read_fvecs(path)
        queries = common.queries_like(base, args.queries)
        truth = common.cached_ground_truth(args.data, base, queries, K)
        for c in clusters:
            if f"{n}x{c}" in skip:
                print(f"skip n={n} clusters={c} (pass --skip '' to run it)", flush=True)
                continue
            bench_case(path, base, queries, truth, c, args.epochs, nprobes, peak, results,
                       args.cache)
    os.makedirs(os.path.dirname(args.json), exist_ok=True)
    with open(args.json, "w") as f:
        json.dump(dict(peak_fma_per_s=peak, results=results), f, indent=1)


if __name__ == "__main__":
    main()
