"""The proximity graph (quorant_batch.Graph) beside hnswlib, usearch and rabitqlib's quantized
graph on the real embeddings: build time on the same threads, memory held for the graph and its
codes, and queries per second at recall@10 0.95 and 0.99 in three shapes: one query per call,
one batch on one thread, one batch on every thread.

    python -m benchmarks.bench_graph [--data bench-results/data] [--metric eucl] [--threads N]

Each system's search width is swept upward; the first width at which a system reaches a target
recall is timed. One-thread figures are CPU time of this process, the all-thread batch is wall
time. The CPU model and load are printed with the figures.
"""
import argparse
import os
import tempfile
import time

import numpy as np

from benchmarks import common

WIDTHS = [10, 12, 16, 20, 24, 32, 40, 48, 64, 80, 96, 128, 160, 192, 256, 320, 384, 512, 768, 1024]
TARGETS = (0.95, 0.99)
K = common.K


class Quorant:
    name = "quorant graph"

    def __init__(self, base, metric, threads, degree, ef_construction, rerank):
        import quorant_batch as qb
        self.idx = common.new_quorant_index()
        qb.add(self.idx, base)
        self.graph = qb.Graph(self.idx)
        self.metric, self.threads = metric, threads
        self.degree, self.ef_construction, self.rerank = degree, ef_construction, rerank

    def build(self):
        self.graph.build(degree=self.degree, ef_construction=self.ef_construction,
                         metric=self.metric, threads=self.threads)

    def depth(self, ef):
        return max(K, int(ef * self.rerank))

    def one(self, q, ef):
        return self.graph.search(q, k=K, ef=ef, rerank=self.depth(ef), threads=1)[0]

    def batch(self, qs, ef, threads):
        return self.graph.search(qs, k=K, ef=ef, rerank=self.depth(ef), threads=threads)[0]

    def memory(self):
        return self.graph.nbytes

    def load_seconds(self):
        """Mapping this graph's file, and a file of a 2,000-vector graph, into fresh objects."""
        import quorant_batch as qb
        small = qb.Graph(self.idx)
        with tempfile.TemporaryDirectory() as d:
            path, small_path = os.path.join(d, "g.graph"), os.path.join(d, "small.graph")
            self.graph.save(path)
            sub = common.new_quorant_index()
            qb.add(sub, np.asarray([self.idx.get_vector(i) for i in range(2000)], np.float32))
            small = qb.Graph(sub)
            small.build(degree=self.degree, ef_construction=32, metric=self.metric)
            small.save(small_path)
            times = {}
            for name, file, index in (("full", path, self.idx), ("small", small_path, sub)):
                best = None
                for _ in range(5):
                    fresh = qb.Graph(index)
                    t = time.perf_counter()
                    fresh.load(file)
                    spent = time.perf_counter() - t
                    best = spent if best is None else min(best, spent)
                times[name] = (best, os.path.getsize(file))
            return times


class Hnswlib:
    name = "hnswlib 0.8.0"

    def __init__(self, base, metric, threads):
        import hnswlib
        self.base, self.threads = base, threads
        self.index = hnswlib.Index(space="cosine" if metric == "cos" else "l2", dim=base.shape[1])
        self.index.init_index(max_elements=len(base), M=16, ef_construction=200)

    def build(self):
        self.index.set_num_threads(self.threads)
        self.index.add_items(self.base)

    def one(self, q, ef):
        self.index.set_ef(max(ef, K))
        return self.index.knn_query(q, k=K, num_threads=1)[0][0]

    def batch(self, qs, ef, threads):
        self.index.set_ef(max(ef, K))
        return self.index.knn_query(qs, k=K, num_threads=threads)[0]

    def memory(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "h.bin")
            self.index.save_index(path)
            return os.path.getsize(path)


class Usearch:
    name = "usearch"

    def __init__(self, base, metric, threads):
        from usearch.index import Index
        self.base, self.threads = base, threads
        self.index = Index(ndim=base.shape[1], metric="cos" if metric == "cos" else "l2sq",
                           dtype="f32", connectivity=16, expansion_add=200)

    def build(self):
        self.index.add(np.arange(len(self.base)), self.base, threads=self.threads)

    def one(self, q, ef):
        self.index.expansion_search = max(ef, K)
        return self.index.search(q, K, threads=1).keys

    def batch(self, qs, ef, threads):
        self.index.expansion_search = max(ef, K)
        return self.index.search(qs, K, threads=threads).keys

    def memory(self):
        return int(self.index.memory_usage)


class Rabitq:
    name = "rabitqlib symqg"

    def __init__(self, base, metric, threads):
        import rabitqlib
        if metric == "cos":
            base = base / np.maximum(np.linalg.norm(base, axis=1, keepdims=True), 1e-30)
        self.base, self.threads, self.cos = np.ascontiguousarray(base), threads, metric == "cos"
        self.index = rabitqlib.SymqgIndex(base.shape[1], max_degree=32, ef_construction=200,
                                          metric="l2", seed=common.SEED)

    def build(self):
        ids = self.index.add(self.base, num_threads=self.threads)
        assert np.array_equal(ids, np.arange(len(self.base)))

    def prepare(self, q):
        if self.cos:
            q = q / max(float(np.linalg.norm(q)), 1e-30)
        return np.ascontiguousarray(q, dtype=np.float32)

    def one(self, q, ef):
        return self.index.search(self.prepare(q[None, :]), K, max(ef, K), num_threads=1)[0][0]

    def batch(self, qs, ef, threads):
        qs = np.ascontiguousarray(qs)
        if self.cos:
            qs = qs / np.maximum(np.linalg.norm(qs, axis=1, keepdims=True), 1e-30)
        return self.index.search(qs, K, max(ef, K), num_threads=threads)[0]

    def memory(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "r.bin")
            self.index.save(path)
            return os.path.getsize(path)


def timed_one(system, queries, ef, min_seconds):
    qps, _ = common.run_queries(lambda q: system.one(q, ef), queries, min_seconds)
    return qps


def timed_batch(system, queries, ef, threads, min_seconds):
    clock = common.clock if threads == 1 else time.perf_counter
    system.batch(queries[:32], ef, threads)
    done, spent = 0, 0.0
    while spent < min_seconds:
        t = clock()
        system.batch(queries, ef, threads)
        spent += clock() - t
        done += len(queries)
    return done / spent


def measure(system, queries, truth, threads, min_seconds):
    t = time.perf_counter()
    system.build()
    row = {"build_s": time.perf_counter() - t, "memory": system.memory()}
    found = {}
    for ef in WIDTHS:
        recall = common.recall_at(system.batch(queries, ef, threads), truth)
        for target in TARGETS:
            if target not in found and recall >= target:
                found[target] = (ef, recall)
        if len(found) == len(TARGETS):
            break
    for target in TARGETS:
        if target not in found:
            row[target] = None
            continue
        ef, recall = found[target]
        row[target] = {
            "ef": ef, "recall": recall,
            "one": timed_one(system, queries, ef, min_seconds),
            "batch1": timed_batch(system, queries, ef, 1, min_seconds),
            "batchN": timed_batch(system, queries, ef, threads, min_seconds),
        }
    if hasattr(system, "load_seconds"):
        row["load_s"] = system.load_seconds()
    return row


def report(rows, threads, setup):
    """The run as Markdown: the setup lines, one table of every system, and quorant's ratios."""
    shapes = ("one", "batch1", "batchN")
    head = ["system", "build s", "memory MB"] + [
        f"{label} @{t}" for t in TARGETS
        for label in ("recall (ef)", "one", "batch 1", f"batch {threads}")]
    lines = setup + ["", "| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    for name, row in rows.items():
        cells = [name, f"{row['build_s']:.1f}", f"{row['memory'] / 1e6:.1f}"]
        for t in TARGETS:
            r = row[t]
            if r is None:
                cells += ["not reached", "", "", ""]
            else:
                cells += [f"{r['recall']:.3f} ({r['ef']})"] + [f"{r[s]:,.0f}" for s in shapes]
        lines.append("| " + " | ".join(cells) + " |")
    lines.append("")
    ours = rows.get(Quorant.name)
    if ours and "load_s" in ours:
        (full, full_bytes), (small, small_bytes) = ours["load_s"]["full"], ours["load_s"]["small"]
        lines.append(f"Graph.load maps a {full_bytes / 1e6:.1f} MB file in {full * 1e3:.2f} ms and"
                     f" a {small_bytes / 1e3:.0f} kB file in {small * 1e3:.2f} ms (best of 5).")
        lines.append("")
    ratios = {}
    if ours:
        for name, row in rows.items():
            if name == Quorant.name:
                continue
            parts = []
            for t in TARGETS:
                if ours[t] and row[t]:
                    r = [ours[t][s] / row[t][s] for s in shapes]
                    ratios[(name, t)] = r
                    parts.append(f"at {t}: {r[0]:.2f}x one query per call, {r[1]:.2f}x batched on"
                                 f" one thread, {r[2]:.2f}x batched on {threads}")
            lines.append(f"- quorant against {name}: build {row['build_s'] / ours['build_s']:.2f}x"
                         f" as fast, {ours['memory'] / row['memory']:.2f}x the memory; "
                         + "; ".join(parts) + ".")
    return "\n".join(lines) + "\n", ratios


# Every data set's section lies between these, its label after BEGIN; bench-report keeps them.
BEGIN, END = "<!-- graph benchmark begin", "<!-- graph benchmark end -->"


def publish(markdown, ratios, threads, label):
    """The run's section of docs/performance.md (kept there by bench-report) and the README's
    rows for the graph, both replaced whole."""
    perf = os.path.join(common.ROOT, "docs", "performance.md")
    begin = f"{BEGIN}: {label} -->"
    section = (f"{begin}\n## Proximity graph ({label})\n\nOne run of `make bench-graph`"
               " (`python -m benchmarks.bench_graph --publish`), which writes this section."
               " Queries per second at the first search width that reaches each recall@10; one"
               " query per call and batched on one thread are CPU time, batched on every thread"
               f" wall time. Memory: what each index holds beyond the stored vectors (quorant's"
               f" codes and lists; hnswlib's and usearch's whole index, which holds the vectors;"
               f" rabitqlib's saved index).\n\n{markdown}{END}\n")
    text = open(perf).read() if os.path.exists(perf) else "# Performance\n"
    if begin in text:
        at = text.index(begin)
        text = text[:at] + section + text[text.index(END, at) + len(END) + 1:]
    else:
        text = text.rstrip("\n") + "\n\n" + section
    with open(perf, "w") as f:
        f.write(text)
    readme = os.path.join(common.ROOT, "README.md")
    lines = [x for x in open(readme).read().split("\n")
             if not (x.startswith("| graph search") and f", {label} (" in x)]
    rows = []
    for t in TARGETS:
        peers = [(name, r) for (name, tt), r in ratios.items() if tt == t]
        if peers:
            rows.append(f"| graph search at recall@10 {t}, {label} (`make bench-graph` on"
                        f" {common.cpu_model()}), one query per call / batched on {threads}"
                        " threads | " + ", ".join(
                            f"{r[0]:.2f}x / {r[2]:.2f}x {name}" for name, r in peers) + " |")
    at = lines.index("|---|---|") + 1
    lines[at:at] = rows
    with open(readme, "w") as f:
        f.write("\n".join(lines))
    common.log(f"{perf} and README.md written")


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--data", default=common.DATA_DIR, help="where make bench-data wrote")
    parser.add_argument("--base", help="an .fvecs base instead of the made data set")
    parser.add_argument("--queries", help="its .fvecs queries (with --base)")
    parser.add_argument("--truth", help="its .npy exact neighbours, nearest first (with --base)")
    parser.add_argument("--metric", default="eucl", choices=["eucl", "cos"])
    parser.add_argument("--threads", type=int, default=os.cpu_count())
    parser.add_argument("--degree", type=int, default=32)
    parser.add_argument("--ef-construction", type=int, default=200)
    parser.add_argument("--rerank", type=float, default=1.0,
                        help="floats rescored, as a multiple of the search width")
    parser.add_argument("--peers", default="hnswlib,usearch,rabitqlib")
    parser.add_argument("--min-seconds", type=float, default=1.0)
    parser.add_argument("--out", default=os.path.join(common.ROOT, "bench-results", "report"),
                        help="where graph.md is written")
    parser.add_argument("--publish", action="store_true",
                        help="also write the graph section of docs/performance.md and README rows")
    args = parser.parse_args()

    from benchmarks import real_data
    if args.base:
        base, queries = common.read_fvecs(args.base), common.read_fvecs(args.queries)
        truth = np.load(args.truth)[:, :K]
        label = os.path.basename(args.base).split("_")[0]
    else:
        data = real_data.cached(args.data)
        if data is None:
            raise SystemExit(f"no data under {args.data}: run `make bench-data` first")
        base, queries, truth = data.base(), data.queries(), data.truth(args.metric, K)
        label = real_data.NAME
    setup = [f"Data: {label}, n={len(base):,}, dim={base.shape[1]}, {len(queries):,} queries,"
             f" metric {args.metric}, k={K}; {args.threads} threads for builds and batches.",
             f"Machine: {common.cpu_model()}, {os.cpu_count()} CPUs; load average"
             f" {common.load_average()} at the start"]
    print("\n".join(setup))
    systems = [Quorant(base, args.metric, args.threads, args.degree, args.ef_construction,
                       args.rerank)]
    peers = {"hnswlib": Hnswlib, "usearch": Usearch, "rabitqlib": Rabitq}
    for p in filter(None, args.peers.split(",")):
        systems.append(peers[p](base, args.metric, args.threads))
    rows = {}
    for s in systems:
        common.log(f"{s.name}: building and sweeping")
        rows[s.name] = measure(s, queries, truth, args.threads, args.min_seconds)
    setup[-1] += f", {common.load_average()} at the end."
    markdown, ratios = report(rows, args.threads, setup)
    print("\n" + markdown)
    os.makedirs(args.out, exist_ok=True)
    with open(os.path.join(args.out, "graph.md"), "w") as f:
        f.write(markdown)
    if args.publish:
        publish(markdown, ratios, args.threads, f"{label} {len(base) // 1000}k x {base.shape[1]}")


if __name__ == "__main__":
    main()
