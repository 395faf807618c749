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
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "g.graph")
            self.graph.save(path)
            t = time.perf_counter()
            self.graph.load(path)
            return time.perf_counter() - t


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
        self.index = rabitqlib.SymqgIndex(base.shape[1], 32, "l2")

    def build(self):
        self.index.build(self.base, 200, self.threads)

    def prepare(self, q):
        if self.cos:
            q = q / max(float(np.linalg.norm(q)), 1e-30)
        return np.ascontiguousarray(q, dtype=np.float32)

    def one(self, q, ef):
        return np.asarray(self.index.search(self.prepare(q[None, :]), K, max(ef, K), 1)[0])[0]

    def batch(self, qs, ef, threads):
        qs = np.ascontiguousarray(qs)
        if self.cos:
            qs = qs / np.maximum(np.linalg.norm(qs, axis=1, keepdims=True), 1e-30)
        return np.asarray(self.index.search_batch(qs, K, max(ef, K), threads)[0])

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


def report(rows, threads):
    print(f"\nrecall@{K}; queries/s; one = one query per call, batch 1 = one batch on one thread, "
          f"batch {threads} = one batch on {threads} threads")
    print(f"{'system':18} {'build s':>8} {'MB':>7}  " + "  ".join(
        f"{'@' + str(t):>6} {'ef':>4} {'one':>8} {'batch 1':>8} {'batch ' + str(threads):>9}"
        for t in TARGETS))
    for name, row in rows.items():
        cells = []
        for t in TARGETS:
            r = row[t]
            if r is None:
                cells.append(f"{'-':>6} {'-':>4} {'-':>8} {'-':>8} {'-':>9}")
            else:
                cells.append(f"{r['recall']:6.3f} {r['ef']:4d} {r['one']:8.0f} {r['batch1']:8.0f} "
                             f"{r['batchN']:9.0f}")
        print(f"{name:18} {row['build_s']:8.2f} {row['memory'] / 1e6:7.1f}  " + "  ".join(cells))
    ours = rows.get(Quorant.name)
    if ours and "load_s" in ours:
        print(f"quorant graph file mapped in {ours['load_s'] * 1e3:.2f} ms")
    if ours:
        for name, row in rows.items():
            if name == Quorant.name:
                continue
            ratios = []
            for t in TARGETS:
                if ours[t] and row[t]:
                    ratios.append(f"@{t}: " + " ".join(
                        f"{shape} {ours[t][shape] / row[t][shape]:.2f}x"
                        for shape in ("one", "batch1", "batchN")))
            print(f"quorant / {name}: build {row['build_s'] / ours['build_s']:.2f}x faster, "
                  f"memory {ours['memory'] / row['memory']:.2f}; " + "; ".join(ratios))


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
    args = parser.parse_args()

    from benchmarks import real_data
    if args.base:
        base, queries = common.read_fvecs(args.base), common.read_fvecs(args.queries)
        truth = np.load(args.truth)[:, :K]
        label = os.path.basename(args.base)
    else:
        data = real_data.cached(args.data)
        if data is None:
            raise SystemExit(f"no data under {args.data}: run `make bench-data` first")
        base, queries, truth = data.base(), data.queries(), data.truth(args.metric, K)
        label = real_data.NAME
    print(f"graph benchmark: {label} n={len(base)} dim={base.shape[1]} queries={len(queries)} "
          f"metric={args.metric} threads={args.threads}")
    print(f"cpu: {common.cpu_model()}  load before: {common.load_average()}")
    systems = [Quorant(base, args.metric, args.threads, args.degree, args.ef_construction,
                       args.rerank)]
    peers = {"hnswlib": Hnswlib, "usearch": Usearch, "rabitqlib": Rabitq}
    for p in filter(None, args.peers.split(",")):
        systems.append(peers[p](base, args.metric, args.threads))
    rows = {}
    for s in systems:
        common.log(f"{s.name}: building and sweeping")
        rows[s.name] = measure(s, queries, truth, args.threads, args.min_seconds)
    print(f"load after: {common.load_average()}")
    report(rows, args.threads)


if __name__ == "__main__":
    main()
