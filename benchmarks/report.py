"""Benchmark report: quorant side by side with faiss-cpu, hnswlib and NumPy, all measured in one
run on this machine, rendered as Markdown tables and PNG plots in bench-results/report/.

This module measures nothing itself: it calls the bench_* modules, each of which measures its
thing once and returns typed records (records.py), and renders what they return.

1. IVF search (bench_search.ivf_sweep): recall@10 against queries per second, quorant and faiss
   IndexIVFFlat over nprobe, hnswlib over ef, compared at matched recall.
2. Probing against the gather reference (bench_gather, the native quorant_bench_gather): search's
   cost per candidate as a ratio to a plain prefetching loop over the same candidates.
3. Training (bench_train.training): build_index's time per epoch against faiss Kmeans's time per
   iteration, same N, C, D and iterations, all points used.
4. Exhaustive search (bench_search.exhaustive): the scan rate next to the read bandwidth.
5. load_fvecs time against file size (bench_files).

Data: the clustered sets (--sizes), the real embeddings of real_data.py (--no-real leaves them
out) and a user's file (--base/--queries). The fair comparisons run on one thread with one query
per call from Python, timed in this process's CPU time.

    python -m benchmarks.report [--sizes 100000,1000000] [--quick] [--no-real]
                                [--base PATH --queries PATH] [--publish]
    python -m benchmarks.report --render bench-results/report/report.json [--publish]
"""
import argparse
import dataclasses
import datetime
import gc
import importlib.metadata
import json
import os
import platform
import re
import shutil
import time

import numpy as np

from benchmarks import common, datasets, real_data
from benchmarks.common import K, log, qps_at
from benchmarks.records import DatasetInfo, Machine, Report, load_report

TARGETS = (0.90, 0.95, 0.99)
PUBLISHED = os.path.join(common.ROOT, "docs", "performance.md")
PUBLISHED_PLOTS = os.path.join(common.ROOT, "docs", "perf")


def _pyplot():
    """matplotlib's pyplot drawing to files only, imported when the first plot is drawn."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    return plt


def chosen_datasets(args):
    """The data sets in the order they are measured, each loaded only when its turn comes."""
    for n in args.sizes:
        log(f"data: clustered n={n} dim={common.DIM} seed={common.SEED} (written once, mapped)")
        yield datasets.clustered_dataset(args.data, n, args.queries, args.clusters)
    if args.real:
        log("data: real embeddings (made once under bench-results/data, see real_data.py)")
        yield datasets.real_dataset(args.data, args.queries, args.clusters)
    if args.base:
        yield datasets.file_dataset(args.data, args.base, args.queries_file, args.queries,
                                  args.clusters)


def measure(args):
    import faiss

    from benchmarks import bench_files, bench_gather, bench_search, bench_train

    machine = Machine(cpu=common.cpu_model(), cores=os.cpu_count(),
                      python=platform.python_version(), numpy=np.__version__,
                      faiss=faiss.__version__, hnswlib=importlib.metadata.version("hnswlib"),
                      date=datetime.datetime.now().strftime("%Y-%m-%d %H:%M"),
                      load_before=" ".join(f"{x:.2f}" for x in os.getloadavg()))
    log("setup: " + common.setup_line(cpu=machine.cpu.replace(" ", "_"), cores=machine.cores,
                                      faiss=machine.faiss, hnswlib=machine.hnswlib,
                                      clock="cpu (fair), wall (context)"))
    repeats = 3 if args.quick else 5
    with common.one_thread():
        bandwidth = common.read_bandwidth_gbs(repeats=repeats)
    log(f"single-core read bandwidth: {bandwidth:.1f} GB/s (NumPy sum over 1 GiB, best of"
        f" {repeats})")
    res = Report(machine=machine, bandwidth_gbs=bandwidth, bandwidth_repeats=repeats,
                 train_setup=common.setup_line(epochs=args.epochs, simd="on", threads=1,
                                               clock="cpu"),
                 load_repeats=args.load_repeats)
    for ds in chosen_datasets(args):
        res.datasets.append(DatasetInfo(ds.name, ds.slug, ds.n, ds.dim, len(ds.queries),
                                        ds.clusters, ds.source))
        ex, mapped = bench_search.exhaustive(ds, bandwidth, args.min_seconds, args.flat_work)
        res.exhaustive.append(ex)
        row, centroids = bench_train.training(ds, mapped, args.epochs)
        res.training.append(row)
        res.ivf.append(bench_search.ivf_sweep(
            ds, mapped, centroids, args.nprobe, args.ef, args.data, args.min_seconds,
            args.hnsw_m, args.hnsw_efc, args.hnsw_threads))
        plot_ivf(res.datasets[-1], res.ivf[-1], os.path.join(args.out, f"ivf_{ds.slug}.png"))
        if args.gather_nprobe:
            log(f"[gather] {ds.name}: nprobe {args.gather_nprobe}, in memory and mapped")
            res.gather += bench_gather.measure(ds, mapped, args.gather_nprobe, args.data,
                                               rounds=args.gather_rounds)
        del mapped, ds, centroids
        gc.collect()
    if args.load_sizes:
        log(f"[load_fvecs] sizes {args.load_sizes}, repeats {args.load_repeats}, wall time")
        bench_files.bench_load_fvecs(args.data, args.load_sizes, args.load_repeats, res.load)
    res.machine.load_after = " ".join(f"{x:.2f}" for x in os.getloadavg())
    return res


# Rendering -----------------------------------------------------------------------------------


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
    return ", ".join(str(p.param) for p in points)


def fmt_ms(ms):
    return f"{ms:.3f}" if ms < 1 else f"{ms:.1f}" if ms < 100 else f"{ms:,.0f}"


def fmt_ratio(a, b):
    return f"{a / b:.2f}x" if a and b else "-"


def plot_ivf(d, ivf, path):
    plt = _pyplot()
    fig, ax = plt.subplots(figsize=(7.5, 4.8), dpi=100)
    styles = [("quorant", "quorant (nprobe), 1 thread", "o-", "C0"),
              ("faiss", "faiss IndexIVFFlat (nprobe), 1 thread", "s-", "C1"),
              ("hnswlib", "hnswlib HNSW (ef), 1 thread", "^-", "C2"),
              ("faiss_2t_batched", "context: faiss IVFFlat, 2 threads, batched (wall)", "s--",
               "0.6")]
    # A logit axis spreads the recalls near 1 where the sweeps end; a perfect recall, at infinity
    # on that axis, is drawn halfway past the best imperfect one and labelled 1.
    step = 1 / (K * d.queries)
    top = 1 - step / 2
    for key, label, style, color in styles:
        pts = getattr(ivf, key)
        xs = [min(p.recall, top) for p in pts]
        ax.plot(xs, [p.qps for p in pts], style, color=color, label=label, markersize=4)
        if key != "faiss_2t_batched":
            for x, p in zip(xs, pts):
                ax.annotate(str(p.param), (x, p.qps), fontsize=7, color=color,
                            xytext=(3, 3), textcoords="offset points")
    lowest = min(p.recall for key, *_ in styles for p in getattr(ivf, key))
    ax.set_xscale("logit")
    ax.set_xlim(max(0.01, min(lowest, 0.9) * 0.98), 1 - step / 3)
    ticks = [t for t in (0.5, 0.8, 0.9, 0.95, 0.99, 0.995, 0.999, 0.9995, 0.9999)
             if ax.get_xlim()[0] <= t < 1 - step * 0.75]
    ax.set_xticks(ticks + [top], [f"{t:g}" for t in ticks] + ["1"], fontsize=8)
    ax.xaxis.set_minor_locator(plt.NullLocator())
    for t in TARGETS:
        ax.axvline(t, color="0.8", linestyle=":", zorder=0)
    ax.set_yscale("log")
    ax.set_xlabel("recall@10 (logit scale)")
    ax.set_ylabel("queries per second (log)")
    ax.set_title(f"IVF search, {d.name}: n={d.n} dim={d.dim} clusters={d.clusters} k={K}"
                 f" queries={d.queries}\none query per call, simd=on, 1 thread, CPU time;"
                 f" hnswlib M={ivf.hnsw.M} ef_construction={ivf.hnsw.ef_construction}",
                 fontsize=9)
    ax.legend(fontsize=7, loc="lower left")
    ax.grid(True, which="both", alpha=0.3)
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)


def plot_training(rows, path):
    plt = _pyplot()
    width = max(6.5, 3.2 * len(rows) + 1.5)
    fig, axes = plt.subplots(1, len(rows), figsize=(width, 4.2), dpi=100, squeeze=False)
    for ax, r in zip(axes[0], rows):
        q, f = r.quorant_s_per_epoch * 1e3, r.faiss_s_per_iter * 1e3
        bars = ax.bar([0, 1], [q, f], 0.6, color=["C0", "C1"])
        for b, v in zip(bars, (q, f)):
            ax.annotate(fmt_ms(v), (b.get_x() + b.get_width() / 2, v), ha="center",
                        va="bottom", fontsize=8)
        ax.set_xticks([0, 1], ["quorant\nbuild_index", "faiss\nKmeans"], fontsize=8)
        ax.set_ylabel("ms per epoch")
        ax.set_title(f"{r.data}: n={r.n} dim={r.dim} clusters={r.clusters}\nquorant / faiss"
                     f" time {q / f:.2f}x", fontsize=9)
    fig.suptitle(f"K-Means training, {rows[0].epochs} epochs, all points, simd=on, 1 thread,"
                 " CPU time", fontsize=9)
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)


def plot_exhaustive(res, path):
    plt = _pyplot()
    width = max(6.5, 4.2 * len(res.exhaustive) + 1)
    fig, axes = plt.subplots(1, len(res.exhaustive), figsize=(width, 4.4), dpi=100,
                             squeeze=False)
    for ax, ex, d in zip(axes[0], res.exhaustive, res.datasets):
        fair = [r for r in ex.rows if not r.context]
        labels = [f"{r.method.split(' (')[0]}\n{r.storage}" for r in fair]
        bars = ax.bar(range(len(fair)), [r.scan_gbs for r in fair],
                      color=["C0", "C0", "C1", "C3"][:len(fair)])
        for b, r in zip(bars, fair):
            ax.annotate(f"{fmt_qps(r.qps)} qps", (b.get_x() + b.get_width() / 2,
                                                  b.get_height()),
                        ha="center", va="bottom", fontsize=7)
        ax.axhline(res.bandwidth_gbs, color="k", linestyle="--", linewidth=1)
        ax.annotate(f"read bandwidth {res.bandwidth_gbs:.1f} GB/s", (0, res.bandwidth_gbs),
                    fontsize=7, xytext=(0, 3), textcoords="offset points")
        ax.set_xticks(range(len(fair)), labels, fontsize=7)
        ax.set_ylabel("scan rate, GB/s of vectors")
        ax.set_title(f"{d.name}: n={d.n} dim={d.dim}, {fair[0].queries} queries", fontsize=9)
    fig.suptitle(f"Exhaustive search, k={K}, one query per call, simd=on, 1 thread, CPU time",
                 fontsize=9)
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)


def plot_load(rows, path):
    plt = _pyplot()
    fig, ax = plt.subplots(figsize=(6.5, 4.2), dpi=100)
    mib = [r.file_bytes / 2**20 for r in rows]
    for key, label, style in (("load_fvecs_ms", "quorant load_fvecs (map)", "o-"),
                              ("np_memmap_ms", "np.memmap", "s--"),
                              ("np_fromfile_ms", "np.fromfile (read all)", "^:")):
        ax.plot(mib, [getattr(r, key) for r in rows], style, label=label)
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


def plot_gather(rows, path):
    """ns per candidate at each data set's deepest probe: reference and search, memory and
    mapped."""
    plt = _pyplot()
    deepest = {}
    for r in rows:
        if r.quorant_marginal_ns is not None:
            key = (r.data, r.mode)
            if key not in deepest or r.nprobe > deepest[key].nprobe:
                deepest[key] = r
    picked = list(deepest.values())
    fig, ax = plt.subplots(figsize=(max(6.5, 1.4 * len(picked) + 2), 4.2), dpi=100)
    x = np.arange(len(picked))
    ax.bar(x - 0.2, [r.reference_ns for r in picked], 0.4, color="0.6",
           label="gather reference (best prefetch)")
    ax.bar(x + 0.2, [r.quorant_marginal_ns for r in picked], 0.4, color="C0",
           label="quorant search, per added candidate")
    for i, r in enumerate(picked):
        ax.annotate(f"{r.ratio:.2f}x", (i + 0.2, r.quorant_marginal_ns), ha="center",
                    va="bottom", fontsize=8)
    ax.set_xticks(x, [f"{r.data}\n{r.mode}, nprobe={r.nprobe}" for r in picked], fontsize=7)
    ax.set_ylabel("ns per candidate (thread CPU time)")
    ax.set_title("IVF probing against the gather reference, same candidates, same kernel,"
                 " 1 thread", fontsize=9)
    ax.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)


def render_ivf(res, img):
    lines = ["### IVF search: recall@10 against queries per second", ""]
    for ivf, d in zip(res.ivf, res.datasets):
        h = ivf.hnsw
        lines += [f"**{d.name}**: `{ivf.setup}`; quorant and faiss IndexIVFFlat with"
                  f" {d.clusters} lists (nprobe {sweep_params(ivf.quorant)});"
                  f" hnswlib M={h.M}, ef_construction={h.ef_construction} (graph built"
                  f" on {h.threads} threads in {h.build_wall_s:.0f} s wall, not compared),"
                  f" ef {sweep_params(ivf.hnswlib)}. Queries per second at each recall,"
                  " interpolated between the two sweep points around it (log qps linear in"
                  " recall; nprobe a-b), or the first sweep point's own figure when that already"
                  " reaches it (nprobe=a):", ""]
        rows = []
        for t in TARGETS:
            q, f, hw, c = (qps_at(pts, t, param) for pts, param in
                           ((ivf.quorant, "nprobe"), (ivf.faiss, "nprobe"),
                            (ivf.hnswlib, "ef"), (ivf.faiss_2t_batched, "nprobe")))

            def cell(p):
                return f"{fmt_qps(p['qps'])} ({p['where']})" if p else "not reached"
            rows.append([f"{t:.2f}", cell(q), cell(f), cell(hw),
                         fmt_ratio(q and q["qps"], f and f["qps"]),
                         fmt_ratio(q and q["qps"], hw and hw["qps"]), cell(c)])
        lines += [md_table(["recall@10", "quorant", "faiss IVFFlat", "hnswlib",
                            "quorant / faiss", "quorant / hnswlib",
                            "context: faiss 2 threads, batched"], rows), "",
                  "Ratios above 1 mean quorant answers more queries per second."]
        first = ivf.quorant[0] if ivf.quorant else None
        if first and first.recall >= max(TARGETS):
            lines[-1] += (f" Every target is reached at nprobe={first.param} on these data (a"
                          " query's neighbours mostly share its nearest list), so the full sweep"
                          " below shows what probing more lists costs.")
        lines.append("")
        sweep = [[qp.param, f"{qp.recall:.4f}", fmt_qps(qp.qps), f"{fp.recall:.4f}",
                  fmt_qps(fp.qps), fmt_ratio(qp.qps, fp.qps), fmt_qps(cp.qps)]
                 for qp, fp, cp in zip(ivf.quorant, ivf.faiss, ivf.faiss_2t_batched)]
        hsweep = [[p.param, f"{p.recall:.4f}", fmt_qps(p.qps)] for p in ivf.hnswlib]
        lines += ["<details><summary>Full sweeps</summary>", "",
                  md_table(["nprobe", "quorant recall", "quorant qps", "faiss recall",
                            "faiss qps", "quorant / faiss", "context: faiss 2 threads qps"],
                           sweep), "",
                  md_table(["hnswlib ef", "recall", "qps"], hsweep), "", "</details>", "",
                  f"![IVF search, {d.name}]({img}ivf_{d.slug}.png)", ""]
    return lines


def render_gather(res, img):
    if not res.gather:
        return []
    lines = ["### IVF probing against the gather reference", "",
             "`quorant_bench_gather` (benchmarks/bench_gather.cpp) loads the same .fvecs file"
             " and the .ivf index trained above, in memory and mapped, and scores the candidates"
             " of the same probed lists with the same exported kernel in a plain loop, with the"
             " fastest of five prefetch schemes (into L2, whole vectors 16 to 64 candidates"
             " ahead, two of them with the first line further ahead); quorant's cost per"
             " candidate is the slope of `search`'s time from nprobe 1, which leaves out the"
             " centroid ranking and the call's own cost. Thread CPU time, best of the rounds,"
             " 200 queries, k=10, SIMD on. Both find the same ids and distances (checked every"
             " run)."
             " Huge pages: the share"
             " of the store that /proc/self/smaps shows in AnonHugePages (in memory) or"
             " FilePmdMapped (mapped).", ""]
    rows = []
    for r in res.gather:
        huge = r.anon_huge_kb if r.mode == "memory" else r.file_pmd_kb
        rows.append([r.data, r.mode, r.nprobe, f"{r.candidates / r.queries:,.0f}",
                     f"{r.reference_ns:.1f}", r.reference_prefetch,
                     "-" if r.quorant_marginal_ns is None else f"{r.quorant_marginal_ns:.1f}",
                     f"{r.search_ns:.1f}", "-" if r.ratio is None else f"{r.ratio:.2f}x",
                     f"{huge / max(r.rss_kb, 1):.0%}", "yes" if r.same_results else "NO"])
    lines += [md_table(["data", "storage", "nprobe", "candidates/query", "reference ns",
                        "reference prefetch", "quorant ns per added candidate",
                        "quorant search ns/candidate", "quorant / reference",
                        "store in huge pages", "same results"], rows, text_columns=2), "",
              "Below 1.2x means probing is within 20% of what gathering scattered records by id"
              " allows.", "", f"![Gather reference]({img}gather.png)", ""]
    return lines


def render_training(res, img):
    lines = ["### Training: time per epoch", "",
             f"`{res.train_setup}`; faiss Kmeans with the same clusters and iterations over"
             " all points (max_points_per_centroid = n). quorant's time is build_index's whole"
             " call divided by its epochs (so it includes copying the mapped vectors once and"
             " filing the lists). Pair-elements: n × clusters × dim per epoch. Distances"
             " skipped: the share of exact distance computations that training proved"
             " unnecessary, per epoch (\"-\" where the library reports none).", ""]
    rows = []
    for r in res.training:
        skipped = ("-" if r.skipped_per_epoch is None
                   else " ".join(f"{s:.1%}" for s in r.skipped_per_epoch))
        rows.append([r.data, f"{r.n:,}", r.dim, r.clusters, r.epochs,
                     fmt_ms(r.quorant_s_per_epoch * 1e3), fmt_ms(r.faiss_s_per_iter * 1e3),
                     fmt_ratio(r.quorant_s_per_epoch, r.faiss_s_per_iter),
                     f"{r.pair_elements_per_s / 1e9:.1f}", skipped])
    return lines + [md_table(["data", "n", "dim", "clusters", "epochs", "quorant ms/epoch",
                              "faiss ms/iteration", "quorant / faiss time",
                              "quorant G pair-elements/s", "distances skipped per epoch"],
                             rows), "", f"![Training]({img}train.png)", ""]


def render_exhaustive(res, img):
    lines = ["### Exhaustive search: single-query throughput", "",
             "One query per call against the untrained index (exact search). Scan rate: the"
             " vectors' bytes (n × dim × 4) per query times queries per second, next to the"
             f" single-core read bandwidth of {res.bandwidth_gbs:.1f} GB/s. NumPy: norms"
             " precomputed, then `base @ q` (one-thread BLAS) and argpartition.", ""]
    rows = []
    for ex in res.exhaustive:
        fr = next(r for r in ex.rows if r.method == "faiss IndexFlatL2" and not r.context)
        for r in ex.rows:
            label = ("context: faiss IndexFlatL2, 2 threads, all queries in one call"
                     if r.context else r.method)
            rows.append([ex.data, label, r.storage, fmt_qps(r.qps), f"{r.scan_gbs:.2f}",
                         f"{r.of_bandwidth:.2f}", f"{r.recall:.4f}", fmt_ratio(r.qps, fr.qps)])
    setups = "; ".join(f"{ex.data}: `{ex.setup}`" for ex in res.exhaustive)
    if any(r.of_bandwidth > 1 for ex in res.exhaustive for r in ex.rows if not r.context):
        setups += (". A share above 1 means part of the vectors stayed in the processor's caches"
                   " between queries.")
    return lines + [setups, "", md_table(["data", "method", "storage", "qps", "scan GB/s",
                                          "of read bandwidth", "recall@10", "qps vs faiss"],
                                         rows, text_columns=3), "",
                    f"![Exhaustive search]({img}exhaustive.png)", ""]


def render_load(res, img):
    if not res.load:
        return []
    rows = [[f"{r.n:,}", f"{r.file_bytes / 2**20:,.1f}", f"{r.load_fvecs_ms:.3f}",
             f"{r.np_memmap_ms:.3f}", fmt_ms(r.np_fromfile_ms)] for r in res.load]
    return ["### load_fvecs against file size", "",
            f"Median of {res.load_repeats} calls, wall time, warm page cache: a new index,"
            " `load_fvecs`, and its release; NumPy's memory map of the same file and a"
            " whole-file read for comparison.", "",
            md_table(["vectors", "file MiB", "load_fvecs ms", "np.memmap ms", "np.fromfile ms"],
                     rows), "", f"![load_fvecs]({img}load_fvecs.png)", ""]


def report_body(res, img):
    """The report's Markdown below its title; `img` prefixes the plots' file names."""
    m = res.machine
    lines = [
        f"Measured on {m.cpu}, {m.cores} cores, {m.date} (load average {m.load_before} at the"
        f" start, {m.load_after} at the end); Python {m.python}, NumPy {m.numpy}, faiss-cpu"
        f" {m.faiss}, hnswlib {m.hnswlib}.",
        "",
        "Fair comparisons: one thread for every library (NumPy's BLAS and faiss's OpenMP limited"
        " with threadpoolctl), one query per call from Python, k=10, quorant with SIMD on and"
        " its status lines silenced. Times are this process's CPU time, so that other work on"
        " the machine does not count against any library. faiss on two threads with all queries"
        " in one call is shown as **context only** (wall time). Single-core read"
        f" bandwidth: **{res.bandwidth_gbs:.1f} GB/s** (NumPy sum over 1 GiB, best of"
        f" {res.bandwidth_repeats}).",
        "",
        "Data: " + "; ".join(f"{d.name}: n={d.n:,} dim={d.dim}, {d.queries} queries"
                             f" ({d.source})" for d in res.datasets) + ".",
        "",
    ]
    lines += render_ivf(res, img) + render_gather(res, img) + render_training(res, img)
    lines += render_exhaustive(res, img) + render_load(res, img)
    lines += ["### Where quorant is slower", ""] + [f"- {s}" for s in summary(res)] + [""]
    return "\n".join(lines)


def summary(res):
    """Plain statements of every fair comparison, slower ones first."""
    slower, faster = [], []

    def say(ratio, text):
        (slower if ratio < 1 else faster).append((ratio, text))

    for ivf in res.ivf:
        for peer, param in (("faiss", "nprobe"), ("hnswlib", "ef")):
            groups = {}  # targets met at the same figures read as one line
            for t in TARGETS:
                q, p = qps_at(ivf.quorant, t, "nprobe"), qps_at(getattr(ivf, peer), t, param)
                if q and p:
                    groups.setdefault((q["where"], p["where"]), (q, p, []))[2].append(t)
            for q, p, targets in groups.values():
                r = q["qps"] / p["qps"]
                say(r, f"IVF search, {ivf.data}, recall@10"
                       f" {' / '.join(f'{t:.2f}' for t in targets)}: quorant"
                       f" {fmt_qps(q['qps'])} qps ({q['where']}), {peer}"
                       f" {fmt_qps(p['qps'])} qps ({p['where']}): {r:.2f}x")
    for r in res.training:
        ratio = r.faiss_s_per_iter / r.quorant_s_per_epoch
        say(ratio, f"Training, {r.data}, {r.clusters} clusters: quorant"
                   f" {r.quorant_s_per_epoch * 1e3:,.0f} ms/epoch, faiss"
                   f" {r.faiss_s_per_iter * 1e3:,.0f} ms/iteration: {ratio:.2f}x the speed")
    for ex in res.exhaustive:
        fair = [r for r in ex.rows if not r.context]
        for q in (r for r in fair if r.method == "quorant"):
            for p in (r for r in fair if r.method != "quorant"):
                ratio = q.qps / p.qps
                say(ratio, f"Exhaustive search, {ex.data}: quorant {q.storage}"
                           f" {fmt_qps(q.qps)} qps, {p.method.split(' (')[0]}"
                           f" {fmt_qps(p.qps)} qps: {ratio:.2f}x")
    out = [t for _, t in sorted(slower)]
    if not out:
        out = ["Nowhere in this run's fair comparisons."]
    if faster:
        out.append("At least as fast: " + "; ".join(t for _, t in sorted(faster)) + ".")
    return out


def render(res, out_dir, draw_ivf=False):
    """Writes the plots, report.md and report.json; returns the plots' file names. The IVF plots
    are drawn as each sweep finishes, or here with draw_ivf."""
    plots = [f"ivf_{d.slug}.png" for d in res.datasets]
    if draw_ivf:
        for d, ivf in zip(res.datasets, res.ivf):
            plot_ivf(d, ivf, os.path.join(out_dir, f"ivf_{d.slug}.png"))
    plot_training(res.training, os.path.join(out_dir, "train.png"))
    plot_exhaustive(res, os.path.join(out_dir, "exhaustive.png"))
    plots += ["train.png", "exhaustive.png"]
    if any(r.quorant_marginal_ns is not None for r in res.gather):
        plot_gather(res.gather, os.path.join(out_dir, "gather.png"))
        plots.append("gather.png")
    if res.load:
        plot_load(res.load, os.path.join(out_dir, "load_fvecs.png"))
        plots.append("load_fvecs.png")
    body = report_body(res, "")
    with open(os.path.join(out_dir, "report.md"), "w") as f:
        f.write("# quorant benchmark report\n\n" + body)
    with open(os.path.join(out_dir, "report.json"), "w") as f:
        json.dump(dataclasses.asdict(res), f, indent=1)
    print("\n" + body)
    print(f"\nreport written to {os.path.join(out_dir, 'report.md')} with {', '.join(plots)}")
    return plots


def publish(out_dir, res, plots):
    """Copies the plots to docs/perf/ and writes docs/performance.md from the run's records."""
    os.makedirs(PUBLISHED_PLOTS, exist_ok=True)
    for p in plots:
        shutil.copy(os.path.join(out_dir, p), os.path.join(PUBLISHED_PLOTS, p))
    intro = ("One run of `make bench-report` (`python -m benchmarks.report`), published with"
             " `--publish`, which writes this file and the plots in `docs/perf/`. Every library"
             " is measured in the same run on the same machine, so compare the ratios: absolute"
             " figures move with the machine and its load. The data sets and how to run this"
             " yourself, with the time each step takes, are in"
             " [CONTRIBUTING.md](../CONTRIBUTING.md#benchmarks).")
    # The other benchmarks' sections ("<!-- graph benchmark begin ..." to "<!-- graph benchmark
    # end -->", and so for codes, training, ...) are carried over as they were, in their order.
    old = open(PUBLISHED).read() if os.path.exists(PUBLISHED) else ""
    kept = "\n".join(m.group(0) + "\n" for m in re.finditer(
        r"<!-- (\w+) benchmark begin.*?<!-- \1 benchmark end -->", old, re.S))
    with open(PUBLISHED, "w") as f:
        f.write("# Performance\n\n" + intro + "\n\n" + report_body(res, "perf/")
                + ("\n" + kept if kept else ""))
    log(f"{PUBLISHED} and the plots in {PUBLISHED_PLOTS} written")


def parser():
    ap = argparse.ArgumentParser(
        description=__doc__.splitlines()[0],
        epilog="Without --publish nothing outside --out is written. The first full run makes"
               " the data under --data (see --quick); later runs reuse it.")
    ap.add_argument("--sizes", default=None,
                    help="clustered data sets to run, comma-separated n, '' for none"
                         " (default: 100000,1000000; with --quick 100000)")
    ap.add_argument("--no-real", dest="real", action="store_false",
                    help="leave out the real embeddings")
    ap.add_argument("--base", help="an .fvecs base file of your own (also runs it)")
    ap.add_argument("--queries", dest="queries_file", help="its .fvecs query file")
    ap.add_argument("--num-queries", dest="queries", type=int, default=None,
                    help="queries per IVF point (default 500, --quick 200)")
    ap.add_argument("--quick", action="store_true",
                    help="a short run for development: fewer queries, sweep points, epochs and"
                         " files, and only data that is already made, except the clustered"
                         " 100k set (made in well under a minute)")
    ap.add_argument("--clusters", type=int, default=0, help="IVF lists (default ~sqrt(n))")
    ap.add_argument("--epochs", type=int, default=None,
                    help="K-Means epochs (default 10, --quick 5)")
    ap.add_argument("--nprobe", default=None,
                    help="quorant and faiss IVF sweep, comma-separated"
                         " (default 1,2,4,8,16,32,64,128,256; --quick 1,2,4,16)")
    ap.add_argument("--ef", default=None,
                    help="hnswlib sweep, comma-separated"
                         " (default 10,16,24,32,48,64,128,256,512; --quick 10,20,40,80)")
    ap.add_argument("--gather-nprobe", default=None,
                    help="probing depths of the gather reference, '' to skip it"
                         " (default 1,4,16,64; --quick 1,16)")
    ap.add_argument("--gather-rounds", type=int, default=3,
                    help="rounds of the gather reference (default: %(default)s)")
    ap.add_argument("--hnsw-m", type=int, default=16,
                    help="hnswlib M (default: %(default)s)")
    ap.add_argument("--hnsw-efc", type=int, default=100,
                    help="hnswlib ef_construction (default: %(default)s)")
    ap.add_argument("--hnsw-threads", type=int, default=2,
                    help="threads that build the hnswlib graph, once (default: %(default)s)")
    ap.add_argument("--load-sizes", default=None,
                    help="vector counts of the load_fvecs files, '' to skip"
                         " (default 1000,100000,1000000,2100000; --quick 1000,100000)")
    ap.add_argument("--data", default=common.DATA_DIR,
                    help="where the data sets are made and kept (default: %(default)s)")
    ap.add_argument("--out", default=os.path.join(common.ROOT, "bench-results", "report"),
                    help="where report.md, report.json and the plots go"
                         " (default: %(default)s)")
    ap.add_argument("--publish", action="store_true",
                    help="also write docs/performance.md and copy the plots to docs/perf/")
    ap.add_argument("--render", metavar="REPORT_JSON",
                    help="measure nothing: render (and with --publish, publish) an earlier run's"
                         " report.json, whose plots must be beside it")
    return ap


def plan_data(args):
    """Says what the run will make before it starts, and how long that takes; --quick leaves
    out what is slow to make."""
    if args.real and not real_data.cached(args.data):
        if args.quick:
            log("data: the real embeddings are not made yet and --quick leaves them out"
                " (`make bench-data` makes them: about 20 minutes of CPU time over all cores)")
            args.real = False
        else:
            log("data: making the real embeddings first: about 20 minutes of CPU time, spread"
                " over one process per core (`make bench-data` makes them alone)")
    for n in args.sizes:
        path = os.path.join(args.data, f"clustered_{n}x{common.DIM}_seed{common.SEED}.fvecs")
        if not os.path.exists(path):
            log(f"data: making clustered n={n:,}: {n * (common.DIM + 1) * 4 / 1e6:,.0f} MB and"
                f" its exact neighbours, about {max(5, n // 15_000)} s")
        graph = f"hnsw_clustered_{n}x{common.DIM}_seed{common.SEED}_M{args.hnsw_m}"
        if not os.path.exists(os.path.join(args.data, f"{graph}_efc{args.hnsw_efc}.bin")):
            log(f"data: building the hnswlib graph of clustered n={n:,} once: up to a few minutes"
                f" on {args.hnsw_threads} threads")


def main(argv=None):
    ap = parser()
    args = ap.parse_args(argv)
    if args.render:
        out = os.path.dirname(os.path.abspath(args.render))
        res = load_report(args.render)
        plots = render(res, out, draw_ivf=True)
        if args.publish:
            publish(out, res, plots)
        return
    if bool(args.base) != bool(args.queries_file):
        ap.error("--base and --queries go together")
    q = args.quick
    if args.sizes is None:
        args.sizes = "100000" if q else "100000,1000000"
    args.sizes = [int(s) for s in args.sizes.split(",") if s]
    args.queries = args.queries or (200 if q else 500)
    args.epochs = args.epochs or (5 if q else 10)
    args.nprobe = [int(p) for p in (args.nprobe or ("1,2,4,16" if q else
                                                     "1,2,4,8,16,32,64,128,256")).split(",")]
    args.ef = [int(e) for e in (args.ef or ("10,20,40,80" if q else
                                            "10,16,24,32,48,64,128,256,512")).split(",")]
    if args.gather_nprobe is None:
        args.gather_nprobe = "1,16" if q else "1,4,16,64"
    args.gather_nprobe = [int(p) for p in args.gather_nprobe.split(",") if p]
    if args.load_sizes is None:
        args.load_sizes = "1000,100000" if q else "1000,100000,1000000,2100000"
    args.load_sizes = [int(s) for s in args.load_sizes.split(",") if s]
    args.load_repeats = 5 if q else 20
    args.min_seconds = 0.2 if q else 0.5
    args.flat_work = 2e7 if q else 1e8  # vectors scanned per exhaustive method
    plan_data(args)
    if not args.sizes and not args.base and not args.real:
        ap.error("nothing to run: give --sizes, --base, or leave the real data in")
    common.load_faiss()
    os.makedirs(args.out, exist_ok=True)
    started = time.perf_counter()
    res = measure(args)
    plots = render(res, args.out)
    if args.publish:
        publish(args.out, res, plots)
    log(f"the whole run took {(time.perf_counter() - started) / 60:.1f} minutes (wall)")


if __name__ == "__main__":
    common.run_main(main, needs=("faiss", "hnswlib", "matplotlib", "threadpoolctl"))
