"""Benchmark report: quorant side by side with faiss-cpu, hnswlib and NumPy, all measured in one
run on this machine, written as Markdown tables and PNG plots to bench-results/report/.

1. IVF search: recall@10 against queries per second over an nprobe sweep (quorant trained with
   build_index over the mapped .fvecs file, faiss IndexIVFFlat over faiss's own K-Means centroids
   with the same number of lists) and an ef sweep (hnswlib), compared at matched recall.
2. Training: quorant's time per epoch against faiss Kmeans's time per iteration, same N, C, D and
   iterations, all points used.
3. Exhaustive search: quorant (in memory and mapped) against faiss IndexFlatL2 and NumPy, with
   the scan rate next to the single-core read bandwidth.
4. load_fvecs time against file size (the helpers of bench_files.py).

The data file's cached pages are dropped before quorant maps it, so that it is read through the
mapping as a file on disk would be, not served from the pages the benchmark's own writes left.

The fair comparisons run on one thread and one query per call from Python, timed in this
process's CPU time (time.process_time): every peer then runs on the calling thread alone, and
CPU time stays fair when other work shares the machine's two cores. faiss on both cores (all
queries in one call) is shown for context only, in wall time; hnswlib builds its graph on both
cores to save time, and the graph is cached.

    python benchmarks/report.py [--sizes 100000,1000000] [--quick]
                                [--base PATH --queries PATH] [--publish]
"""
import os

# faiss's OpenMP threads sleep instead of spinning between parallel regions: spinning threads
# would be charged to this process's CPU time and, on a shared two-core machine, can stall a
# two-thread run for whole scheduler slices.
os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")

import argparse
import datetime
import gc
import importlib.metadata
import json
import math
import platform
import shutil
import sys
import time

import faiss
import hnswlib
import matplotlib
import numpy as np
from threadpoolctl import threadpool_limits
from tqdm import tqdm

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import matplotlib.ticker  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
import bench_files  # noqa: E402
import common  # noqa: E402
import quorant  # noqa: E402

K = 10
TARGETS = (0.90, 0.95, 0.99)
cpu_clock = time.process_time
wall_clock = time.perf_counter
README_BEGIN = "<!-- performance:begin -->"
README_END = "<!-- performance:end -->"


def one_thread():
    """NumPy's BLAS and faiss's OpenMP pool limited to the calling thread."""
    return threadpool_limits(limits=1)


def log(msg):
    tqdm.write(msg)
    sys.stdout.flush()


def short_count(n):
    for unit, size in (("M", 1_000_000), ("k", 1_000)):
        if n >= size and n % (size // 10) == 0:
            return f"{n / size:g}{unit}"
    return str(n)


class Dataset:
    """Base vectors (in memory, and as the .fvecs file quorant maps), queries and exact
    neighbours."""

    def __init__(self, name, slug, path, base, queries, truth, clusters, cache_key):
        self.name, self.slug, self.path, self.cache_key = name, slug, path, cache_key
        self.base, self.queries, self.truth = base, queries, truth
        self.n, self.dim = base.shape
        self.clusters = clusters

    @property
    def scan_bytes(self):
        return self.n * self.dim * 4


def default_clusters(n):
    """A power of two near sqrt(n), the usual IVF list count: 256 for 100k, 1024 for 1M."""
    return 2 ** round(math.log2(math.sqrt(n)))


def prepare_datasets(args):
    out = []
    for n in args.sizes:
        log(f"data: clustered n={n} dim={common.DIM} seed={common.SEED} (written once, mapped)")
        path = common.cached_fvecs(args.data, n)
        base = common.read_fvecs(path)
        queries = common.queries_like(base, args.queries)
        with tqdm(total=1, desc=f"ground truth {short_count(n)}", leave=False):
            truth = common.cached_ground_truth(args.data, base, queries, K)
        out.append(Dataset(f"clustered {short_count(n)}", f"clustered-{short_count(n)}", path,
                           base, queries, truth, args.clusters or default_clusters(n),
                           f"clustered_{n}x{common.DIM}_seed{common.SEED}"))
    if args.base:
        stem = os.path.splitext(os.path.basename(args.base))[0]
        # Cached results of a user's file are keyed by its size and time, so a changed file
        # is not answered from an old cache.
        st = os.stat(args.base)
        key = f"{stem}_{st.st_size}_{int(st.st_mtime)}"
        base = common.read_fvecs(args.base)
        queries = common.read_fvecs(args.queries_file, limit=args.queries)
        if queries.shape[1] != base.shape[1]:
            sys.exit(f"queries have dim {queries.shape[1]}, base has dim {base.shape[1]}")
        with tqdm(total=1, desc=f"ground truth {stem}", leave=False):
            truth = common.cached_ground_truth(args.data, base, queries, K, tag=key)
        out.append(Dataset(stem, stem, os.path.abspath(args.base), base, queries, truth,
                           args.clusters or default_clusters(len(base)), key))
    return out


def run_queries(search_one, queries, clock, min_seconds):
    """One call per query, the pass repeated until `min_seconds` of `clock` have passed.
    Returns queries per second and the first pass's raw answers."""
    for q in queries[:3]:  # warm-up: first calls, mapped pages, caches
        search_one(q)
    first, done, spent = None, 0, 0.0
    while first is None or spent < min_seconds:
        t = clock()
        answers = [search_one(q) for q in queries]
        spent += clock() - t
        done += len(queries)
        first = answers if first is None else first
    return done / spent, first


def run_batched(search_all, min_seconds):
    """All queries in one call, repeated until `min_seconds` of wall time have passed."""
    search_all()
    first, calls, spent = None, 0, 0.0
    while first is None or spent < min_seconds:
        t = wall_clock()
        out = search_all()
        spent += wall_clock() - t
        calls += 1
        first = out if first is None else first
    return calls / spent, first


def quorant_ids(answers):
    return [[i for i, _ in a] for a in answers]


def new_quorant_index():
    with common.native_stdout_silenced():
        idx = quorant.VectorIndex()
        idx.set_simd(True)
    return idx


# 3. Exhaustive search ------------------------------------------------------------------------


def bench_exhaustive(ds, args, bandwidth):
    """Untrained quorant (in memory and mapped), faiss IndexFlatL2 and NumPy, one query per call.
    Returns the rows and the mapped quorant index, which training reuses."""
    nq = min(len(ds.queries), max(20, int(args.flat_work / ds.n)))
    queries, truth = ds.queries[:nq], ds.truth[:nq]
    setup = common.setup_line(n=ds.n, dim=ds.dim, k=K, queries=nq, simd="on", threads=1,
                              clock="cpu")
    log(f"[exhaustive] {ds.name}: {setup}")

    # The file is read through the mapping, as a file on disk would be: one the benchmark has
    # just written keeps the small pages of its writes in the page cache, and those make every
    # scattered read of a probing search a TLB miss.
    bench_files.drop_file_cache(ds.path)
    mapped = new_quorant_index()
    with common.native_stdout_silenced():
        mapped.load_fvecs(ds.path)
    in_memory = new_quorant_index()
    for row in tqdm(ds.base, desc="quorant add_vector", leave=False, mininterval=1.0):
        in_memory.add_vector(row)
    flat = faiss.IndexFlatL2(ds.dim)
    flat.add(ds.base)
    base_sq = (ds.base.astype(np.float64) ** 2).sum(1).astype(np.float32)

    def numpy_search(q):
        d = ds.base @ q
        d *= -2.0
        d += base_sq
        part = np.argpartition(d, K)[:K]
        return part[np.argsort(d[part])]

    methods = [
        ("quorant", "in memory", lambda q: in_memory.search(q, K), quorant_ids),
        ("quorant", "mapped", lambda q: mapped.search(q, K), quorant_ids),
        ("faiss IndexFlatL2", "in memory", lambda q: flat.search(q[None], K)[1][0], list),
        ("NumPy (sgemv + argpartition)", "in memory", numpy_search, list),
    ]
    rows = []
    with one_thread():
        for name, storage, fn, ids in tqdm(methods, desc=f"exhaustive {ds.name}", leave=False):
            qps, answers = run_queries(fn, queries, cpu_clock, args.min_seconds)
            row = dict(method=name, storage=storage, threads=1, calls="one query",
                       qps=qps, scan_gbs=qps * ds.scan_bytes / 1e9,
                       recall=common.recall_at(ids(answers), truth), queries=nq)
            row["of_bandwidth"] = row["scan_gbs"] / bandwidth
            rows.append(row)
            log(f"  {name:30s} {storage:9s} {qps:9.1f} qps  scan {row['scan_gbs']:6.2f} GB/s"
                f" ({row['of_bandwidth']:.2f} of read bandwidth)  recall@10 {row['recall']:.4f}")
    del in_memory
    with threadpool_limits(limits=2):
        faiss.omp_set_num_threads(2)
        try:
            qps, out = run_batched(lambda: flat.search(queries, K)[1], args.min_seconds)
        finally:
            faiss.omp_set_num_threads(1)
    qps *= nq
    row = dict(method="faiss IndexFlatL2", storage="in memory", threads=2,
               calls="all queries", qps=qps, scan_gbs=qps * ds.scan_bytes / 1e9,
               recall=common.recall_at(out, truth), queries=nq, context=True)
    row["of_bandwidth"] = row["scan_gbs"] / bandwidth
    rows.append(row)
    log(f"  context: faiss IndexFlatL2, 2 threads, all {nq} queries in one call, wall time:"
        f" {qps:.1f} qps")
    return rows, mapped, setup


# 2. Training ---------------------------------------------------------------------------------


def bench_training(ds, mapped, args):
    setup = common.setup_line(n=ds.n, dim=ds.dim, clusters=ds.clusters, epochs=args.epochs,
                              simd="on", threads=1, clock="cpu")
    log(f"[training] {ds.name}: {setup}")
    with one_thread():
        with tqdm(total=2, desc=f"training {ds.name}", leave=False) as bar:
            with common.native_stdout_silenced():
                t = cpu_clock()
                mapped.build_index(ds.clusters, args.epochs)
                q_time = cpu_clock() - t
            bar.update()
            km = faiss.Kmeans(ds.dim, ds.clusters, niter=args.epochs, verbose=False,
                              seed=common.SEED, max_points_per_centroid=ds.n)
            t = cpu_clock()
            km.train(ds.base)
            f_time = cpu_clock() - t
            bar.update()
    row = dict(n=ds.n, dim=ds.dim, clusters=ds.clusters, epochs=args.epochs,
               quorant_s_per_epoch=q_time / args.epochs, faiss_s_per_iter=f_time / args.epochs)
    row["pair_elements_per_s"] = ds.n * ds.clusters * ds.dim * args.epochs / q_time
    log(f"  quorant {row['quorant_s_per_epoch'] * 1e3:.1f} ms/epoch, faiss"
        f" {row['faiss_s_per_iter'] * 1e3:.1f} ms/iteration, quorant/faiss time"
        f" {q_time / f_time:.2f}x")
    return row, km.centroids


# 1. IVF search -------------------------------------------------------------------------------


def hnsw_index(ds, args):
    """The hnswlib graph over the base, built once on `hnsw_threads` threads and cached."""
    stem = f"hnsw_{ds.cache_key}_M{args.hnsw_m}_efc{args.hnsw_efc}"
    path = os.path.join(args.data, stem + ".bin")
    meta_path = os.path.join(args.data, stem + ".json")
    index = hnswlib.Index(space="l2", dim=ds.dim)
    if os.path.exists(path) and os.path.exists(meta_path):
        index.load_index(path, max_elements=ds.n)
        with open(meta_path) as f:
            meta = json.load(f)
        meta["cached"] = True
        return index, meta
    index.init_index(max_elements=ds.n, ef_construction=args.hnsw_efc, M=args.hnsw_m,
                     random_seed=common.SEED)
    index.set_num_threads(args.hnsw_threads)
    t = wall_clock()
    step = 50_000
    for start in tqdm(range(0, ds.n, step), desc=f"hnswlib build {ds.name}", leave=False):
        stop = min(ds.n, start + step)
        index.add_items(ds.base[start:stop], np.arange(start, stop))
    meta = dict(build_wall_s=wall_clock() - t, threads=args.hnsw_threads, M=args.hnsw_m,
                ef_construction=args.hnsw_efc)
    index.save_index(path + ".tmp")
    os.replace(path + ".tmp", path)
    with open(meta_path, "w") as f:
        json.dump(meta, f)
    meta["cached"] = False
    return index, meta


def bench_ivf(ds, mapped, centroids, args):
    setup = common.setup_line(n=ds.n, dim=ds.dim, clusters=ds.clusters, k=K,
                              queries=len(ds.queries), simd="on", threads=1, clock="cpu")
    log(f"[ivf] {ds.name}: {setup}; nprobe {args.nprobe}; hnswlib M={args.hnsw_m}"
        f" ef_construction={args.hnsw_efc} ef {args.ef}")
    quantizer = faiss.IndexFlatL2(ds.dim)
    quantizer.add(centroids)
    ivf = faiss.IndexIVFFlat(quantizer, ds.dim, ds.clusters)
    ivf.add(ds.base)
    queries, truth = ds.queries, ds.truth
    series = {"quorant": [], "faiss": [], "hnswlib": [], "faiss_2t_batched": []}

    def point(name, param, qps, ids):
        recall = common.recall_at(ids, truth)
        series[name].append(dict(param=param, recall=recall, qps=qps))
        return recall

    with one_thread():
        for nprobe in tqdm(args.nprobe, desc=f"IVF sweep {ds.name}", leave=False):
            qps, ans = run_queries(lambda q: mapped.search(q, K, nprobe), queries, cpu_clock,
                                   args.min_seconds)
            q_rec = point("quorant", nprobe, qps, quorant_ids(ans))
            ivf.nprobe = nprobe
            f_qps, ans = run_queries(lambda q: ivf.search(q[None], K)[1][0], queries, cpu_clock,
                                     args.min_seconds)
            f_rec = point("faiss", nprobe, f_qps, ans)
            log(f"  nprobe={nprobe:<3d} recall@10 quorant {q_rec:.4f} faiss {f_rec:.4f};"
                f" qps quorant {qps:8.1f} faiss {f_qps:8.1f} ({qps / f_qps:.2f}x)")

    hnsw, meta = hnsw_index(ds, args)
    how = "cached from an earlier run" if meta["cached"] else "built in this run"
    log(f"  hnswlib graph M={meta['M']} ef_construction={meta['ef_construction']}:"
        f" {meta['build_wall_s']:.1f} s wall on {meta['threads']} threads ({how})")
    hnsw.set_num_threads(1)
    with one_thread():
        for ef in tqdm(args.ef, desc=f"hnswlib sweep {ds.name}", leave=False):
            hnsw.set_ef(ef)
            qps, ans = run_queries(lambda q: hnsw.knn_query(q[None], k=K, num_threads=1)[0][0],
                                   queries, cpu_clock, args.min_seconds)
            rec = point("hnswlib", ef, qps, ans)
            log(f"  ef={ef:<4d} recall@10 hnswlib {rec:.4f}; qps {qps:8.1f}")
    del hnsw

    with threadpool_limits(limits=2):
        faiss.omp_set_num_threads(2)
        try:
            for nprobe in args.nprobe:
                ivf.nprobe = nprobe
                calls, ids = run_batched(lambda: ivf.search(queries, K)[1], args.min_seconds)
                rec = point("faiss_2t_batched", nprobe, calls * len(queries), ids)
                log(f"  context: faiss 2 threads, batched, nprobe={nprobe}: recall@10 {rec:.4f}"
                    f" {calls * len(queries):.1f} qps (wall)")
        finally:
            faiss.omp_set_num_threads(1)
    return dict(series=series, hnsw=meta, setup=setup)


def qps_at(points, target, param):
    """Queries per second at recall `target` along a sweep: interpolated between the last point
    below the target and the first reaching it (log qps linear in recall), or the first point's
    own figure when it already reaches the target; None when no point does."""
    for i, p in enumerate(points):
        if p["recall"] >= target:
            if i == 0 or p["recall"] == target:
                return dict(qps=p["qps"], where=f"{param}={p['param']}")
            a = points[i - 1]
            w = (target - a["recall"]) / (p["recall"] - a["recall"])
            qps = math.exp(math.log(a["qps"]) + w * (math.log(p["qps"]) - math.log(a["qps"])))
            return dict(qps=qps, where=f"{param} {a['param']}-{p['param']}")
    return None


# 4. load_fvecs -------------------------------------------------------------------------------


def bench_load(args):
    results = []
    bench_files.bench_load_fvecs(args.data, args.load_sizes, args.load_repeats, results)
    return results


# Report --------------------------------------------------------------------------------------


def md_table(headers, rows, text_columns=1):
    """A Markdown table; the first `text_columns` columns align left, numbers right."""
    out = ["| " + " | ".join(headers) + " |",
           "|" + "|".join("---" if i < text_columns else "---:" for i in range(len(headers)))
           + "|"]
    out += ["| " + " | ".join(str(c) for c in r) + " |" for r in rows]
    return "\n".join(out)


def fmt_qps(q):
    return f"{q:,.0f}" if q >= 100 else f"{q:.1f}"


def sweep_params(points):
    return ", ".join(str(p["param"]) for p in points)


def fmt_ms(ms):
    return f"{ms:.3f}" if ms < 1 else f"{ms:.1f}" if ms < 100 else f"{ms:,.0f}"


def fmt_ratio(a, b):
    return f"{a / b:.2f}x" if a and b else "-"


def plot_ivf(ds, ivf, path):
    s = ivf["series"]
    fig, ax = plt.subplots(figsize=(7.5, 4.8), dpi=100)
    styles = [("quorant", "quorant (nprobe), 1 thread", "o-", "C0"),
              ("faiss", "faiss IndexIVFFlat (nprobe), 1 thread", "s-", "C1"),
              ("hnswlib", "hnswlib HNSW (ef), 1 thread", "^-", "C2"),
              ("faiss_2t_batched", "context: faiss IVFFlat, 2 threads, batched (wall)", "s--",
               "0.6")]
    # A logit axis spreads the recalls near 1 where the sweeps end; a perfect recall, at infinity
    # on that axis, is drawn halfway past the best imperfect one and labelled 1.
    step = 1 / (K * len(ds.queries))
    top = 1 - step / 2
    for key, label, style, color in styles:
        pts = s[key]
        xs = [min(p["recall"], top) for p in pts]
        ax.plot(xs, [p["qps"] for p in pts], style, color=color, label=label, markersize=4)
        if key != "faiss_2t_batched":
            for x, p in zip(xs, pts):
                ax.annotate(str(p["param"]), (x, p["qps"]), fontsize=7, color=color,
                            xytext=(3, 3), textcoords="offset points")
    lowest = min(p["recall"] for pts in s.values() for p in pts)
    ax.set_xscale("logit")
    ax.set_xlim(max(0.01, min(lowest, 0.9) * 0.98), 1 - step / 3)
    ticks = [t for t in (0.5, 0.8, 0.9, 0.95, 0.99, 0.995, 0.999, 0.9995, 0.9999)
             if ax.get_xlim()[0] <= t < 1 - step * 0.75]
    ax.set_xticks(ticks + [top], [f"{t:g}" for t in ticks] + ["1"], fontsize=8)
    ax.xaxis.set_minor_locator(matplotlib.ticker.NullLocator())
    for t in TARGETS:
        ax.axvline(t, color="0.8", linestyle=":", zorder=0)
    ax.set_yscale("log")
    ax.set_xlabel("recall@10 (logit scale)")
    ax.set_ylabel("queries per second (log)")
    ax.set_title(f"IVF search, {ds.name}: n={ds.n} dim={ds.dim} clusters={ds.clusters} k={K}"
                 f" queries={len(ds.queries)}\none query per call, simd=on, 1 thread, CPU time;"
                 f" hnswlib M={ivf['hnsw']['M']} ef_construction={ivf['hnsw']['ef_construction']}",
                 fontsize=9)
    ax.legend(fontsize=7, loc="lower left")
    ax.grid(True, which="both", alpha=0.3)
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)


def plot_training(rows, names, path):
    width = max(6.5, 3.2 * len(rows) + 1.5)
    fig, axes = plt.subplots(1, len(rows), figsize=(width, 4.2), dpi=100, squeeze=False)
    for ax, name, r in zip(axes[0], names, rows):
        q, f = r["quorant_s_per_epoch"] * 1e3, r["faiss_s_per_iter"] * 1e3
        bars = ax.bar([0, 1], [q, f], 0.6, color=["C0", "C1"])
        for b, v in zip(bars, (q, f)):
            ax.annotate(fmt_ms(v), (b.get_x() + b.get_width() / 2, v), ha="center",
                        va="bottom", fontsize=8)
        ax.set_xticks([0, 1], ["quorant\nbuild_index", "faiss\nKmeans"], fontsize=8)
        ax.set_ylabel("ms per epoch")
        ax.set_title(f"{name}: n={r['n']} clusters={r['clusters']}\nquorant / faiss time"
                     f" {q / f:.2f}x", fontsize=9)
    fig.suptitle(f"K-Means training, dim={rows[0]['dim']}, {rows[0]['epochs']} epochs, all"
                 " points, simd=on, 1 thread, CPU time", fontsize=9)
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)


def plot_exhaustive(flat, bandwidth, path):
    width = max(6.5, 4.2 * len(flat) + 1)
    fig, axes = plt.subplots(1, len(flat), figsize=(width, 4.4), dpi=100, squeeze=False)
    for ax, (name, n, dim, rows) in zip(axes[0], flat):
        fair = [r for r in rows if not r.get("context")]
        labels = [f"{r['method'].split(' (')[0]}\n{r['storage']}" for r in fair]
        vals = [r["scan_gbs"] for r in fair]
        bars = ax.bar(range(len(fair)), vals, color=["C0", "C0", "C1", "C3"][:len(fair)])
        for b, r in zip(bars, fair):
            ax.annotate(f"{fmt_qps(r['qps'])} qps", (b.get_x() + b.get_width() / 2,
                                                     b.get_height()),
                        ha="center", va="bottom", fontsize=7)
        ax.axhline(bandwidth, color="k", linestyle="--", linewidth=1)
        ax.annotate(f"read bandwidth {bandwidth:.1f} GB/s", (0, bandwidth), fontsize=7,
                    xytext=(0, 3), textcoords="offset points")
        ax.set_xticks(range(len(fair)), labels, fontsize=7)
        ax.set_ylabel("scan rate, GB/s of vectors")
        ax.set_title(f"{name}: n={n} dim={dim}, {fair[0]['queries']} queries", fontsize=9)
    fig.suptitle(f"Exhaustive search, k={K}, one query per call, simd=on, 1 thread, CPU time",
                 fontsize=9)
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)


def plot_load(rows, path):
    fig, ax = plt.subplots(figsize=(6.5, 4.2), dpi=100)
    mib = [r["file_bytes"] / 2**20 for r in rows]
    for key, label, style in (("load_fvecs_ms", "quorant load_fvecs (map)", "o-"),
                              ("np_memmap_ms", "np.memmap", "s--"),
                              ("np_fromfile_ms", "np.fromfile (read all)", "^:")):
        ax.plot(mib, [r[key] for r in rows], style, label=label)
    ax.set_xscale("log")
    ax.set_yscale("log")
    ax.set_xlabel("file size, MiB (log)")
    ax.set_ylabel("ms per call (log), median")
    ax.set_title(f"load_fvecs against file size, dim={common.DIM}, warm page cache, wall time",
                 fontsize=9)
    ax.legend(fontsize=8)
    ax.grid(True, which="both", alpha=0.3)
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)


def report_body(res, img):
    """The report's Markdown below its title; `img` prefixes the plots' file names."""
    m = res["machine"]
    lines = [
        f"Measured on {m['cpu']}, {m['cores']} cores, {m['date']} (load average"
        f" {m['load_before']} at the start, {m['load_after']} at the end); Python {m['python']},"
        f" NumPy {m['numpy']}, faiss-cpu {m['faiss']}, hnswlib {m['hnswlib']}.",
        "",
        "Fair comparisons: one thread for every library (NumPy's BLAS and faiss's OpenMP limited"
        " with threadpoolctl), one query per call from Python, k=10, quorant with SIMD on and"
        " its status lines silenced. Times are this process's CPU time, so that other work on"
        " the machine's two cores does not count against any library. faiss on both cores with"
        " all queries in one call is shown as **context only** (wall time). Single-core read"
        f" bandwidth: **{res['bandwidth_gbs']:.1f} GB/s** (NumPy sum over 1 GiB, best of"
        f" {res['bandwidth_repeats']}).",
        "",
    ]
    names = {ds["slug"]: ds["name"] for ds in res["datasets"]}
    lines += ["Data: " + "; ".join(
        f"{d['name']}: n={d['n']:,} dim={d['dim']}, {d['queries']} queries"
        f" ({d['source']})" for d in res["datasets"]) + ".", ""]

    lines += ["### IVF search: recall@10 against queries per second", ""]
    for slug, ivf in res["ivf"].items():
        ds = next(d for d in res["datasets"] if d["slug"] == slug)
        s = ivf["series"]
        h = ivf["hnsw"]
        lines += [f"**{names[slug]}**: `{ivf['setup']}`; quorant and faiss IndexIVFFlat with"
                  f" {ds['clusters']} lists (nprobe {sweep_params(s['quorant'])});"
                  f" hnswlib M={h['M']}, ef_construction={h['ef_construction']} (graph built"
                  f" on {h['threads']} threads in {h['build_wall_s']:.0f} s wall, not compared),"
                  f" ef {sweep_params(s['hnswlib'])}. Queries per second at each recall,"
                  " interpolated between the two sweep points around it (log qps linear in"
                  " recall; nprobe a-b), or the first sweep point's own figure when that already"
                  " reaches it (nprobe=a):", ""]
        rows = []
        for t in TARGETS:
            q, f, hw, c = (qps_at(s[k], t, param) for k, param in
                           (("quorant", "nprobe"), ("faiss", "nprobe"), ("hnswlib", "ef"),
                            ("faiss_2t_batched", "nprobe")))

            def cell(p):
                return f"{fmt_qps(p['qps'])} ({p['where']})" if p else "not reached"
            rows.append([f"{t:.2f}", cell(q), cell(f), cell(hw),
                         fmt_ratio(q and q["qps"], f and f["qps"]),
                         fmt_ratio(q and q["qps"], hw and hw["qps"]), cell(c)])
        lines += [md_table(["recall@10", "quorant", "faiss IVFFlat", "hnswlib",
                            "quorant / faiss", "quorant / hnswlib",
                            "context: faiss 2 threads, batched"], rows), "",
                  "Ratios above 1 mean quorant answers more queries per second."]
        first = s["quorant"][0] if s["quorant"] else None
        if first and first["recall"] >= max(TARGETS):
            lines[-1] += (f" Every target is reached at nprobe={first['param']} on these data (a"
                          " query's neighbours mostly share its nearest list), so the full sweep"
                          " below shows what probing more lists costs.")
        lines.append("")
        sweep = []
        for qp, fp, cp in zip(s["quorant"], s["faiss"], s["faiss_2t_batched"]):
            sweep.append([qp["param"], f"{qp['recall']:.4f}", fmt_qps(qp["qps"]),
                          f"{fp['recall']:.4f}", fmt_qps(fp["qps"]),
                          fmt_ratio(qp["qps"], fp["qps"]), fmt_qps(cp["qps"])])
        hsweep = [[p["param"], f"{p['recall']:.4f}", fmt_qps(p["qps"])] for p in s["hnswlib"]]
        lines += ["<details><summary>Full sweeps</summary>", "",
                  md_table(["nprobe", "quorant recall", "quorant qps", "faiss recall",
                            "faiss qps", "quorant / faiss", "context: faiss 2 threads qps"],
                           sweep), "",
                  md_table(["hnswlib ef", "recall", "qps"], hsweep), "", "</details>", "",
                  f"![IVF search, {names[slug]}]({img}ivf_{slug}.png)", ""]

    lines += ["### Training: time per epoch", "",
              f"`{res['train_setup']}`; faiss Kmeans with the same clusters and iterations over"
              " all points (max_points_per_centroid = n). quorant's time is build_index's whole"
              " call divided by its epochs (so it includes copying the mapped vectors once and"
              " filing the lists). Pair-elements: n × clusters × dim per epoch.", ""]
    rows = []
    for slug, r in res["training"].items():
        rows.append([names[slug], f"{r['n']:,}", r["clusters"], r["epochs"],
                     fmt_ms(r["quorant_s_per_epoch"] * 1e3), fmt_ms(r["faiss_s_per_iter"] * 1e3),
                     fmt_ratio(r["quorant_s_per_epoch"], r["faiss_s_per_iter"]),
                     f"{r['pair_elements_per_s'] / 1e9:.1f}"])
    lines += [md_table(["data", "n", "clusters", "epochs", "quorant ms/epoch",
                        "faiss ms/iteration", "quorant / faiss time",
                        "quorant G pair-elements/s"], rows), "",
              f"![Training]({img}train.png)", ""]

    lines += ["### Exhaustive search: single-query throughput", "",
              "One query per call against the untrained index (exact search). Scan rate: the"
              " vectors' bytes (n × dim × 4) per query times queries per second, next to the"
              f" single-core read bandwidth of {res['bandwidth_gbs']:.1f} GB/s. NumPy: norms"
              " precomputed, then `base @ q` (one-thread BLAS) and argpartition.", ""]
    rows = []
    for slug, ex in res["exhaustive"].items():
        fr = next(r for r in ex["rows"] if r["method"] == "faiss IndexFlatL2"
                  and not r.get("context"))
        for r in ex["rows"]:
            label = r["method"]
            if r.get("context"):
                label = "context: faiss IndexFlatL2, 2 threads, all queries in one call"
            rows.append([names[slug], label, r["storage"], fmt_qps(r["qps"]),
                         f"{r['scan_gbs']:.2f}", f"{r['of_bandwidth']:.2f}",
                         f"{r['recall']:.4f}", fmt_ratio(r["qps"], fr["qps"])])
    setups = "; ".join(f"{names[s]}: `{ex['setup']}`" for s, ex in res["exhaustive"].items())
    if any(r["of_bandwidth"] > 1 for ex in res["exhaustive"].values() for r in ex["rows"]
           if not r.get("context")):
        setups += (". A share above 1 means part of the vectors stayed in the processor's caches"
                   " between queries.")
    lines += [setups, "", md_table(["data", "method", "storage", "qps", "scan GB/s",
                                    "of read bandwidth", "recall@10", "qps vs faiss"], rows,
                                   text_columns=3), "",
              f"![Exhaustive search]({img}exhaustive.png)", ""]

    if res["load"]:
        lines += ["### load_fvecs against file size", "",
                  f"Median of {res['load_repeats']} calls, wall time, warm page cache: a new"
                  " index, `load_fvecs`, and its release; NumPy's memory map of the same file and"
                  " a whole-file read for comparison.", ""]
        rows = [[f"{r['n']:,}", f"{r['file_bytes'] / 2**20:,.1f}", f"{r['load_fvecs_ms']:.3f}",
                 f"{r['np_memmap_ms']:.3f}", fmt_ms(r["np_fromfile_ms"])] for r in res["load"]]
        lines += [md_table(["vectors", "file MiB", "load_fvecs ms", "np.memmap ms",
                            "np.fromfile ms"], rows), "", f"![load_fvecs]({img}load_fvecs.png)",
                  ""]

    lines += ["### Where quorant is slower", ""] + [f"- {s}" for s in summary(res, names)] + [""]
    return "\n".join(lines)


def summary(res, names):
    """Plain statements of every fair comparison, slower ones first."""
    slower, faster = [], []

    def say(ratio, text):
        (slower if ratio < 1 else faster).append((ratio, text))

    for slug, ivf in res["ivf"].items():
        s = ivf["series"]
        for peer, param in (("faiss", "nprobe"), ("hnswlib", "ef")):
            groups = {}  # targets met at the same figures read as one line
            for t in TARGETS:
                q, p = qps_at(s["quorant"], t, "nprobe"), qps_at(s[peer], t, param)
                if q and p:
                    groups.setdefault((q["where"], p["where"]), (q, p, []))[2].append(t)
            for q, p, targets in groups.values():
                r = q["qps"] / p["qps"]
                say(r, f"IVF search, {names[slug]}, recall@10"
                       f" {' / '.join(f'{t:.2f}' for t in targets)}: quorant"
                       f" {fmt_qps(q['qps'])} qps ({q['where']}), {peer}"
                       f" {fmt_qps(p['qps'])} qps ({p['where']}): {r:.2f}x")
    for slug, r in res["training"].items():
        ratio = r["faiss_s_per_iter"] / r["quorant_s_per_epoch"]
        say(ratio, f"Training, {names[slug]}, {r['clusters']} clusters: quorant"
                   f" {r['quorant_s_per_epoch'] * 1e3:,.0f} ms/epoch, faiss"
                   f" {r['faiss_s_per_iter'] * 1e3:,.0f} ms/iteration: {ratio:.2f}x the speed")
    for slug, ex in res["exhaustive"].items():
        fair = [r for r in ex["rows"] if not r.get("context")]
        for q in (r for r in fair if r["method"] == "quorant"):
            for p in (r for r in fair if r["method"] != "quorant"):
                ratio = q["qps"] / p["qps"]
                say(ratio, f"Exhaustive search, {names[slug]}: quorant {q['storage']}"
                           f" {fmt_qps(q['qps'])} qps, {p['method'].split(' (')[0]}"
                           f" {fmt_qps(p['qps'])} qps: {ratio:.2f}x")
    out = [t for _, t in sorted(slower)]
    if not out:
        out = ["Nowhere in this run's fair comparisons."]
    if faster:
        out.append("At least as fast: " + "; ".join(t for _, t in sorted(faster)) + ".")
    return out


def publish(out_dir, res, plots):
    """Copies the plots to docs/perf/ and replaces the README's performance block."""
    docs = os.path.join(ROOT, "docs", "perf")
    os.makedirs(docs, exist_ok=True)
    for p in plots:
        shutil.copy(os.path.join(out_dir, p), os.path.join(docs, p))
    readme = os.path.join(ROOT, "README.md")
    text = open(readme).read()
    if README_BEGIN not in text or README_END not in text:
        log(f"README.md has no {README_BEGIN} ... {README_END} block; plots copied to {docs}")
        return
    head, rest = text.split(README_BEGIN, 1)
    _, tail = rest.split(README_END, 1)
    block = ("One run of `make bench-report` (benchmarks/report.py), copied here with"
             " `BENCH_ARGS=--publish`. It measures every library in the same run on the same"
             " machine, so compare the ratios; absolute figures move with the machine and its"
             " load. Reproduce with `make bench-report` (about 10 minutes on 2 cores; the first"
             " run also writes about 2 GB of data under `bench-results/data/` and builds the"
             " hnswlib graphs, which later runs reuse; `BENCH_ARGS=\"--sizes 100000 --quick\"`"
             " takes under a minute, and"
             " `BENCH_ARGS=\"--base X.fvecs --queries Q.fvecs\"` adds a data set of your own)."
             " The report and its plots go to `bench-results/report/`.\n\n"
             + report_body(res, "docs/perf/"))
    with open(readme, "w") as f:
        f.write(head + README_BEGIN + "\n" + block + README_END + tail)
    log(f"README.md performance block and {docs} updated")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--sizes", default="100000,1000000",
                    help="clustered data sets to run (comma-separated n; '' for none)")
    ap.add_argument("--base", help="a real .fvecs base file (also runs it)")
    ap.add_argument("--queries", dest="queries_file", help="its .fvecs query file")
    ap.add_argument("--num-queries", dest="queries", type=int, default=None,
                    help="queries per IVF point (default 500, --quick 200)")
    ap.add_argument("--quick", action="store_true",
                    help="fewer queries, sweep points, epochs and files, for development")
    ap.add_argument("--clusters", type=int, default=0, help="IVF lists (default ~sqrt(n))")
    ap.add_argument("--epochs", type=int, default=None)
    ap.add_argument("--nprobe", default=None)
    ap.add_argument("--ef", default=None)
    ap.add_argument("--hnsw-m", type=int, default=16)
    ap.add_argument("--hnsw-efc", type=int, default=100)
    ap.add_argument("--hnsw-threads", type=int, default=2)
    ap.add_argument("--load-sizes", default=None,
                    help="vector counts of the load_fvecs files ('' to skip)")
    ap.add_argument("--data", default=os.path.join(ROOT, "bench-results", "data"))
    ap.add_argument("--out", default=os.path.join(ROOT, "bench-results", "report"))
    ap.add_argument("--publish", action="store_true",
                    help="copy the plots to docs/perf/ and refresh README.md's performance block")
    args = ap.parse_args()
    if bool(args.base) != bool(args.queries_file):
        ap.error("--base and --queries go together")
    q = args.quick
    args.sizes = [int(s) for s in args.sizes.split(",") if s]
    args.queries = args.queries or (200 if q else 500)
    args.epochs = args.epochs or (5 if q else 10)
    args.nprobe = [int(p) for p in (args.nprobe or ("1,2,4,16" if q else
                                                     "1,2,4,8,16,32,64")).split(",")]
    args.ef = [int(e) for e in (args.ef or ("10,20,40,80" if q else
                                            "10,16,24,32,48,64,128,256,512")).split(",")]
    if args.load_sizes is None:
        args.load_sizes = "1000,100000" if q else "1000,100000,1000000,2100000"
    args.load_sizes = [int(s) for s in args.load_sizes.split(",") if s]
    args.load_repeats = 5 if q else 20
    args.min_seconds = 0.2 if q else 0.5
    args.flat_work = 2e7 if q else 1e8  # vectors scanned per exhaustive method
    if not args.sizes and not args.base:
        ap.error("nothing to run: give --sizes or --base")
    faiss.omp_set_num_threads(1)
    os.makedirs(args.out, exist_ok=True)

    machine = dict(cpu=common.cpu_model(), cores=os.cpu_count(), python=platform.python_version(),
                   numpy=np.__version__, faiss=faiss.__version__,
                   hnswlib=importlib.metadata.version("hnswlib"),
                   date=datetime.datetime.now().strftime("%Y-%m-%d %H:%M"),
                   load_before=" ".join(f"{x:.2f}" for x in os.getloadavg()))
    log("setup: " + common.setup_line(cpu=machine["cpu"].replace(" ", "_"), cores=machine["cores"],
                                      faiss=machine["faiss"], hnswlib=machine["hnswlib"],
                                      clock="cpu (fair), wall (context)"))
    repeats = 3 if q else 5
    with one_thread():
        bandwidth = common.read_bandwidth_gbs(repeats=repeats)
    log(f"single-core read bandwidth: {bandwidth:.1f} GB/s (NumPy sum over 1 GiB, best of"
        f" {repeats})")

    res = dict(machine=machine, bandwidth_gbs=bandwidth, bandwidth_repeats=repeats,
               train_setup=common.setup_line(epochs=args.epochs, simd="on", threads=1,
                                             clock="cpu"),
               datasets=[], exhaustive={}, training={}, ivf={}, load=[],
               load_repeats=args.load_repeats)
    plots = []
    for ds in prepare_datasets(args):
        res["datasets"].append(dict(name=ds.name, slug=ds.slug, n=ds.n, dim=ds.dim,
                                    queries=len(ds.queries), clusters=ds.clusters,
                                    source=("clustered, seed " + str(common.SEED))
                                    if ds.slug.startswith("clustered") else ds.path))
        rows, mapped, setup = bench_exhaustive(ds, args, bandwidth)
        res["exhaustive"][ds.slug] = dict(rows=rows, setup=setup)
        row, centroids = bench_training(ds, mapped, args)
        res["training"][ds.slug] = row
        res["ivf"][ds.slug] = bench_ivf(ds, mapped, centroids, args)
        plot_ivf(ds, res["ivf"][ds.slug], os.path.join(args.out, f"ivf_{ds.slug}.png"))
        plots.append(f"ivf_{ds.slug}.png")
        del mapped, ds, centroids
        gc.collect()
    if args.load_sizes:
        log(f"[load_fvecs] sizes {args.load_sizes}, repeats {args.load_repeats}, wall time")
        res["load"] = bench_load(args)
    res["machine"]["load_after"] = " ".join(f"{x:.2f}" for x in os.getloadavg())

    names = [d["name"] for d in res["datasets"]]
    plot_training(list(res["training"].values()), names, os.path.join(args.out, "train.png"))
    plot_exhaustive([(d["name"], d["n"], d["dim"], res["exhaustive"][d["slug"]]["rows"])
                     for d in res["datasets"]],
                    bandwidth, os.path.join(args.out, "exhaustive.png"))
    plots += ["train.png", "exhaustive.png"]
    if res["load"]:
        plot_load(res["load"], os.path.join(args.out, "load_fvecs.png"))
        plots.append("load_fvecs.png")

    body = report_body(res, "")
    with open(os.path.join(args.out, "report.md"), "w") as f:
        f.write("# quorant benchmark report\n\n" + body)
    with open(os.path.join(args.out, "report.json"), "w") as f:
        json.dump(res, f, indent=1)
    print("\n" + body)
    print(f"\nreport written to {os.path.join(args.out, 'report.md')} with {', '.join(plots)}")
    if args.publish:
        publish(args.out, res, plots)


if __name__ == "__main__":
    main()
