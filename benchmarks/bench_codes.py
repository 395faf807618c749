"""Compact codes with an exact rerank against the compressed IVF peers, in one run:

- quorant: IVF-Flat (VectorIndex.search, quorant_batch.search) and quorant_batch.search_codes
  over pq4 and rabitq codes, nprobe and rerank depth swept, and each family's recall at its
  default pool against IVF-Flat's at every nprobe;
- faiss-cpu: IVF + 4-bit PQ fast scan + IndexRefineFlat, and IVF + RaBitQ fast scan +
  IndexRefineFlat, nprobe and k_factor swept;
- rabitqlib: its IVF index (1 + extended bits, no float rerank), nprobe swept;
- hnswlib 0.8.0 (M=16, ef_construction=200) for reference, ef swept.

Every IVF system has the same centroids and the same lists (faiss K-Means on the base, the lists
by quorant_batch.assign). Three call shapes: one query per call on one thread (CPU time), one
batch on one thread (CPU time), one batch on every core (wall time). For each system and shape
the best queries per second among the swept points that reach recall@10 0.90 and 0.95 is
printed, with the ratios the targets name; then the memory of the codes against the float32
store and the encoding time against faiss's fast-scan add at the same thread count.

    python -m benchmarks.bench_codes [--sets minilm,mpnet,hard] [--min-seconds 0.3] [--quick]

Data sets are read from --data (the files that `make bench-data` makes); a set whose files are
missing is skipped, and said so.
"""
import argparse
import os
import time

import numpy as np

import quorant_batch
from benchmarks import common
from benchmarks.common import K, log

TARGETS = (0.90, 0.95)
CORES = len(os.sched_getaffinity(0))
SETS = {
    # name: (file stem, lists)
    "minilm": ("minilm-debian_100000", 256),
    "mpnet": ("mpnet-debian_100000", 256),
    "hard": ("hard_1000000x128_seed1234", 1024),
}
DATA_DIRS = ("bench-results/data", "/work/data")


def find_set(stem, data_dirs):
    for d in data_dirs:
        base = os.path.join(d, f"{stem}_base.fvecs")
        if os.path.exists(base):
            return (base, os.path.join(d, f"{stem}_queries.fvecs"),
                    os.path.join(d, f"{stem}_gt_eucl_k100.npy"))
    return None


def shared_lists(base, clusters, faiss):
    """Centroids from faiss K-Means on (a sample of) the base, lists by quorant_batch.assign, and
    a quorant index over the base with exactly those lists."""
    from quorant_cluster.files import write_ivf

    rng = np.random.default_rng(common.SEED)
    pick = np.sort(rng.choice(len(base), size=min(len(base), 256 * clusters), replace=False))
    km = faiss.Kmeans(base.shape[1], clusters, niter=10, seed=common.SEED)
    km.train(np.ascontiguousarray(base[pick]))
    centroids = np.ascontiguousarray(km.centroids, dtype=np.float32)
    assignment = quorant_batch.assign(centroids, base)
    order = np.argsort(assignment, kind="stable")
    bounds = np.searchsorted(assignment[order], np.arange(clusters + 1))
    lists = [order[bounds[c]:bounds[c + 1]].astype(np.int32) for c in range(clusters)]
    path = os.path.join("bench-results", f"codes_{len(base)}x{base.shape[1]}_{clusters}.ivf")
    os.makedirs("bench-results", exist_ok=True)
    write_ivf(path, centroids, lists)
    idx = common.new_quorant_index()
    with common.native_stdout_silenced():
        quorant_batch.add(idx, base)
        idx.load_index(path)
    os.remove(path)
    return idx, centroids, assignment


class System:
    """One system's swept configurations: each a label and three callables (one query, a batch
    on one thread, a batch on every core), each returning ids."""

    def __init__(self, name, compressed):
        self.name, self.compressed = name, compressed
        self.configs = []
        self.points = {"one": [], "batch1": [], "batchN": []}

    def add(self, label, one, batch):
        self.configs.append((label, one, batch))


def measure(system, queries, truth, min_seconds, shapes):
    for label, one, batch in system.configs:
        ids = batch(queries, 1)
        recall = common.recall_at(ids, truth)
        line = f"  {system.name:<28s} {label:<22s} recall@10 {recall:.4f}"
        for shape in shapes:
            if shape == "one":
                qps, _ = common.run_queries(one, queries, min_seconds)
            else:
                threads = 1 if shape == "batch1" else CORES
                clock = time.process_time if threads == 1 else time.perf_counter
                done, spent = 0, 0.0
                while spent < min_seconds:
                    t = clock()
                    batch(queries, threads)
                    spent += clock() - t
                    done += len(queries)
                qps = done / spent
            system.points[shape].append((recall, qps, label))
            line += f"  {shape} {qps:9.0f}"
        log(line)


def best_at(points, target):
    ok = [(qps, label) for recall, qps, label in points if recall >= target]
    return max(ok) if ok else None


def run_set(name, files, args, faiss):
    import hnswlib
    import rabitqlib

    base_path, queries_path, truth_path = files
    stem, clusters = SETS[name]
    base = common.read_fvecs(base_path)
    queries = common.read_fvecs(queries_path, limit=args.queries)
    truth = np.load(truth_path)[:len(queries), :K]
    n, dim = base.shape
    log(f"[codes] {name}: n={n} dim={dim} lists={clusters} queries={len(queries)} k={K};"
        f" CPU {common.cpu_model()}, {CORES} CPUs (threads 1 and {CORES}), nproc"
        f" {os.cpu_count()}, load {common.load_average()}")
    idx, centroids, assignment = shared_lists(base, clusters, faiss)
    quantizer = faiss.IndexFlatL2(dim)
    quantizer.add(centroids)

    nprobes = [4, 8, 16, 32, 64] if args.quick else [4, 8, 12, 16, 24, 32, 48, 64, 96]
    if clusters >= 1024:
        nprobes = [p * 2 for p in nprobes]
    depths = [20, 50, 100] if args.quick else [20, 40, 60, 100, 200]
    systems = []

    flat = System("quorant IVF-Flat", compressed=False)
    for p in nprobes:
        flat.add(f"nprobe={p}",
                 lambda q, p=p: idx.search(q, K, p),
                 lambda qs, t, p=p: quorant_batch.search(idx, qs, k=K, nprobe=p, threads=t)[0])
    systems.append(flat)

    encode_times = {}
    for family, sub_dim in (("pq4", 0), ("rabitq", 0)):
        t = time.perf_counter()
        codes = quorant_batch.encode(idx, family, sub_dim=sub_dim)
        encode_times[family] = time.perf_counter() - t
        log(f"  encode {family}: {encode_times[family]:.2f} s on {CORES} threads;"
            f" {codes.nbytes / n:.1f} bytes per vector in blocks,"
            f" {codes.nbytes / (n * dim * 4):.4f} of the float32 store"
            f" (1/{n * dim * 4 / codes.nbytes:.1f}); tables {codes.table_nbytes / 1e6:.2f} MB")
        gaps = []
        for p in nprobes:
            flat_ids = quorant_batch.search(idx, queries, k=K, nprobe=p, threads=CORES)[0]
            ids = quorant_batch.search_codes(idx, codes, queries, k=K, nprobe=p,
                                             threads=CORES)[0]
            gap = common.recall_at(ids, truth) - common.recall_at(flat_ids, truth)
            gaps.append(f"{p} {gap:+.4f}")
        log(f"  {family} at the default pool (rerank=None), recall@10 less IVF-Flat's by nprobe: "
            + ", ".join(gaps))
        s = System(f"quorant codes {family}", compressed=True)
        # rabitq's rerank=0 rescores the candidates its error bounds cannot rule out.
        for p in nprobes:
            for r in ([0] if family == "rabitq" else []) + depths:
                s.add(f"nprobe={p} rerank={r}",
                      lambda q, p=p, r=r, c=codes: quorant_batch.search_codes(
                          idx, c, q, k=K, nprobe=p, rerank=r),
                      lambda qs, t, p=p, r=r, c=codes: quorant_batch.search_codes(
                          idx, c, qs, k=K, nprobe=p, rerank=r, threads=t)[0])
        systems.append(s)

    def faiss_system(label, ivf):
        refine = faiss.IndexRefineFlat(ivf)
        faiss.omp_set_num_threads(CORES)
        t = time.perf_counter()
        refine.train(base)
        refine.add(base)
        spent = time.perf_counter() - t
        faiss.omp_set_num_threads(1)
        log(f"  faiss {label}: train + add {spent:.2f} s on {CORES} threads")
        s = System(f"faiss {label}", compressed=True)

        def run(qs, threads, p, factor):
            faiss.omp_set_num_threads(threads)
            ivf.nprobe = p
            refine.k_factor = factor
            _, ids = refine.search(qs, K)
            return ids

        for p in nprobes:
            for r in depths:
                f = r / K
                s.add(f"nprobe={p} k_factor={f:g}",
                      lambda q, p=p, f=f: run(q.reshape(1, -1), 1, p, f)[0],
                      lambda qs, t, p=p, f=f: run(qs, t, p, f))
        systems.append(s)
        return spent

    fs_spent = faiss_system("IVF-PQ4 fast scan + rerank",
                            faiss.IndexIVFPQFastScan(quantizer, dim, clusters, dim // 2, 4))
    faiss_system("IVF-RaBitQ fast scan + rerank",
                 faiss.IndexIVFRaBitQFastScan(quantizer, dim, clusters, faiss.METRIC_L2))

    for nbits in (3, 5):
        rq = rabitqlib.IvfIndex(dim, clusters, nbits=nbits, metric="l2", seed=common.SEED)
        t = time.perf_counter()
        rq.set_centroids(centroids, num_threads=CORES)
        ids = rq.add(base, cluster_ids=assignment, num_threads=CORES)
        assert np.array_equal(ids, np.arange(n))
        log(f"  rabitqlib IVF nbits={nbits}: build {time.perf_counter() - t:.2f} s")
        s = System(f"rabitqlib IVF {nbits} bits", compressed=True)
        for p in nprobes:
            s.add(f"nprobe={p}",
                  lambda q, p=p, rq=rq: rq.search(q.reshape(1, -1), K, p, num_threads=1)[0][0],
                  lambda qs, t, p=p, rq=rq: rq.search(qs, K, p, num_threads=t)[0])
        systems.append(s)

    if not args.skip_hnsw:
        hn = hnswlib.Index(space="l2", dim=dim)
        hn.init_index(max_elements=n, M=16, ef_construction=200, random_seed=common.SEED)
        t = time.perf_counter()
        hn.add_items(base, num_threads=CORES)
        log(f"  hnswlib M=16 ef_construction=200: build {time.perf_counter() - t:.2f} s")
        s = System("hnswlib", compressed=False)

        def hn_run(qs, threads, ef):
            hn.set_ef(ef)
            return hn.knn_query(qs, K, num_threads=threads)[0]

        for ef in (16, 32, 64, 128, 256):
            s.add(f"ef={ef}", lambda q, ef=ef: hn_run(q.reshape(1, -1), 1, ef)[0],
                  lambda qs, t, ef=ef: hn_run(qs, t, ef))
        systems.append(s)

    shapes = ("one", "batch1", "batchN")
    for s in systems:
        measure(s, queries, truth, args.min_seconds, shapes)

    log(f"[codes] {name}: best qps at recall@10 (one = one query per call, 1 thread, CPU time;"
        f" batch1 = one batch, 1 thread, CPU time; batchN = one batch, {CORES} threads, wall);"
        f" load {common.load_average()}")
    for shape in shapes:
        for target in TARGETS:
            row = {s.name: best_at(s.points[shape], target) for s in systems}
            cells = "; ".join(f"{k} {v[0]:,.0f} ({v[1]})" if v else f"{k} -"
                              for k, v in row.items())
            log(f"  {shape} @ {target:.2f}: {cells}")
            peers = {s.name: row[s.name][0] for s in systems
                     if s.compressed and not s.name.startswith("quorant") and row[s.name]}
            others = [s.name for s in systems if not s.name.startswith("quorant codes")]
            for fam in ("pq4", "rabitq"):
                mine = row[f"quorant codes {fam}"]
                if not mine:
                    continue
                msg = f"    codes {fam}:"
                if peers:
                    fastest = max(peers, key=peers.get)
                    msg += (f" {mine[0] / peers[fastest]:.2f}x the fastest compressed peer"
                            f" ({fastest});")
                each = [f"{name} {mine[0] / row[name][0]:.2f}x" for name in others if row[name]]
                log(msg + " vs each: " + ", ".join(each))
    for fam, spent in encode_times.items():
        log(f"  encoding {fam}: {spent:.2f} s vs faiss PQ4 fast-scan train + add {fs_spent:.2f} s"
            f" ({fs_spent / spent:.2f}x), {CORES} threads")


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--sets", default="minilm,mpnet,hard")
    ap.add_argument("--data", default=None, help="where the data sets are (default: "
                    + ", then ".join(DATA_DIRS) + ")")
    ap.add_argument("--queries", type=int, default=1000)
    ap.add_argument("--min-seconds", type=float, default=0.3)
    ap.add_argument("--quick", action="store_true", help="fewer sweep points")
    ap.add_argument("--skip-hnsw", action="store_true")
    args = ap.parse_args(argv)
    faiss = common.load_faiss()
    dirs = (args.data,) if args.data else DATA_DIRS
    for name in args.sets.split(","):
        files = find_set(SETS[name][0], dirs)
        if files is None:
            log(f"[codes] {name}: no {SETS[name][0]}_base.fvecs under {', '.join(dirs)}; skipped")
            continue
        run_set(name, files, args, faiss)


if __name__ == "__main__":
    common.run_main(main, needs=("faiss",))
