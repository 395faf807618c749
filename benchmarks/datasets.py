"""The data sets every benchmark measures on: the clustered sets of a given size, the hard
synthetic set, the real embeddings of real_data.py and a user's .fvecs files, each with its
queries and exact neighbours, and the command-line options that choose them.

    python -m benchmarks.datasets [--n 1000000] [--check-recall]

makes the hard set (what `make bench-data` runs) and, with --check-recall, prints the recall@10
of one probe of its default lists (faiss IVF-Flat, which trains the same way)."""
import argparse
import json
import math
import os
import sys

import numpy as np

from benchmarks import common, real_data
from benchmarks.common import DATA_DIR, DIM, SEED, K, cached_fvecs, queries_like, read_fvecs


def short_count(n):
    for unit, size in (("M", 1_000_000), ("k", 1_000)):
        if n >= size and n % (size // 10) == 0:
            return f"{n / size:g}{unit}"
    return str(n)


def default_clusters(n):
    """A power of two near sqrt(n), the usual IVF list count: 256 for 100k, 1024 for 1M."""
    return 2 ** round(math.log2(math.sqrt(n)))


class Dataset:
    """Base vectors (in memory, and as the .fvecs file quorant maps), queries and exact
    neighbours (top-K ids under squared Euclidean distance)."""

    def __init__(self, name, slug, path, base, queries, truth, clusters, cache_key, source):
        self.name, self.slug, self.path, self.cache_key = name, slug, path, cache_key
        self.base, self.queries, self.truth = base, queries, truth
        self.n, self.dim = base.shape
        self.clusters, self.source = clusters, source

    @property
    def scan_bytes(self):
        return self.n * self.dim * 4


def clustered_dataset(data_dir, n, num_queries, clusters=0):
    path = cached_fvecs(data_dir, n)
    base = read_fvecs(path)
    queries = queries_like(base, num_queries)
    truth = common.cached_ground_truth(data_dir, base, queries, K)
    return Dataset(f"clustered {short_count(n)}", f"clustered-{short_count(n)}", path, base,
                   queries, truth, clusters or default_clusters(n),
                   f"clustered_{n}x{DIM}_seed{SEED}", f"clustered, seed {SEED}")


def real_dataset(data_dir, num_queries, clusters=0, model="minilm"):
    """A model's real embeddings (made on first use, which takes a while: see real_data.py)."""
    m = real_data.MODELS[model]
    rd = real_data.make(data_dir, m)
    base = rd.base()
    queries = rd.queries()[:num_queries]
    truth = rd.truth("eucl", K)[:num_queries]
    n = len(base)
    # The 384-d set keeps the names it always had; the others name their dimension.
    tag = "" if m is real_data.DEFAULT_MODEL else f" {m.dim}-d"
    return Dataset(f"real {short_count(n)}{tag}", f"real-{short_count(n)}{tag.replace(' ', '-')}",
                   rd.base_path, base, queries, truth, clusters or default_clusters(n),
                   f"{m.name}_{n}", f"{m.repo.split('/')[-1]} embeddings of Debian package"
                   " descriptions")


# The hard synthetic set: SIFT-like integer vectors in 0..255 around 1,000 random centres as in
# the clustered sets, but with a spread so wide that the clusters overlap and a vector's nearest
# neighbours straddle many IVF lists (one probe of 1,024 lists finds about 0.7 of the ten nearest
# at 1M; 75 gives 0.84, 85 gives 0.59).
HARD_N = 1_000_000
HARD_SPREAD = 80
HARD_CENTRES = 1000
HARD_QUERIES = 1000


def hard_chunks(n, dim=DIM, seed=SEED, chunk=100_000):
    """The hard set's first n vectors, chunk rows at a time; its queries are the next ones."""
    rng = np.random.default_rng(seed)
    centres = rng.uniform(0, 160, size=(HARD_CENTRES, dim)).astype(np.float32)
    for start in range(0, n, chunk):
        stop = min(n, start + chunk)
        which = rng.integers(0, HARD_CENTRES, size=stop - start)
        noise = rng.normal(0, HARD_SPREAD, size=(stop - start, dim))
        yield np.clip(np.rint(centres[which] + noise), 0, 255).astype(np.float32)


def hard_paths(data_dir, n):
    stem = os.path.join(data_dir, f"hard_{n}x{DIM}_seed{SEED}")
    return real_data.RealData(base_path=stem + "_base.fvecs",
                              queries_path=stem + "_queries.fvecs",
                              truth_paths={m: f"{stem}_gt_{m}_k{real_data.TRUTH_K}.npy"
                                           for m in ("eucl", "cos")},
                              meta={"path": stem + ".json"})


def make_hard(data_dir, n=HARD_N):
    """The hard set of n base vectors and HARD_QUERIES queries with exact top-100 neighbours
    under both metrics, written once under data_dir."""
    rd = hard_paths(data_dir, n)
    files = [rd.base_path, rd.queries_path, rd.meta["path"], *rd.truth_paths.values()]
    if not all(os.path.exists(f) for f in files):
        os.makedirs(data_dir, exist_ok=True)
        x = np.concatenate(list(hard_chunks(n + HARD_QUERIES)))
        base, queries = x[:n], x[n:]
        for metric, path in rd.truth_paths.items():
            np.save(path + ".tmp.npy", real_data.exact_top(base, queries, real_data.TRUTH_K,
                                                           metric))
            os.replace(path + ".tmp.npy", path)
        for path, v in ((rd.base_path, base), (rd.queries_path, queries)):
            common.write_fvecs(path + ".tmp", v)
            os.replace(path + ".tmp", path)
        with open(rd.meta["path"], "w") as f:
            json.dump(dict(name="hard", n=n, queries=HARD_QUERIES, dim=DIM, seed=SEED,
                           centres=HARD_CENTRES, spread=HARD_SPREAD,
                           truth_k=real_data.TRUTH_K), f, indent=1)
    with open(rd.meta["path"]) as f:
        rd.meta = json.load(f)
    return rd


def hard_dataset(data_dir, num_queries, clusters=0, n=HARD_N):
    rd = make_hard(data_dir, n)
    base = rd.base()
    return Dataset(f"hard {short_count(n)}", f"hard-{short_count(n)}", rd.base_path, base,
                   rd.queries()[:num_queries], rd.truth("eucl", K)[:num_queries],
                   clusters or default_clusters(n), f"hard_{n}x{DIM}_seed{SEED}",
                   f"overlapping clusters (spread {HARD_SPREAD}), seed {SEED}")


def one_probe_recall(ds, threads=None):
    """recall@10 of one probe of ds.clusters lists under faiss IVF-Flat (k-means on all of ds)."""
    faiss = common.load_faiss()
    if threads:
        faiss.omp_set_num_threads(threads)
    quantizer = faiss.IndexFlatL2(ds.dim)
    ivf = faiss.IndexIVFFlat(quantizer, ds.dim, ds.clusters)
    ivf.cp.max_points_per_centroid = ds.n  # train on every vector, as build_index does
    ivf.train(ds.base)
    ivf.add(ds.base)
    ivf.nprobe = 1
    _, found = ivf.search(ds.queries, K)
    return common.recall_at(found.tolist(), ds.truth)


def file_dataset(data_dir, base_path, queries_path, num_queries, clusters=0):
    stem = os.path.splitext(os.path.basename(base_path))[0]
    # Cached results of a user's file are keyed by its size and time, so a changed file is not
    # answered from an old cache.
    st = os.stat(base_path)
    key = f"{stem}_{st.st_size}_{int(st.st_mtime)}"
    base = read_fvecs(base_path)
    queries = read_fvecs(queries_path, limit=num_queries)
    if queries.shape[1] != base.shape[1]:
        sys.exit(f"queries have dim {queries.shape[1]}, base has dim {base.shape[1]}")
    truth = common.cached_ground_truth(data_dir, base, queries, K, tag=key)
    return Dataset(stem, stem, os.path.abspath(base_path), base, queries, truth,
                   clusters or default_clusters(len(base)), key, os.path.abspath(base_path))


def add_data_args(ap, sizes="100000,1000000"):
    """The data options of every bench_* command line."""
    ap.add_argument("--sizes", default=sizes, help="clustered data sets (comma-separated n)")
    ap.add_argument("--real", action="store_true", help="also the real embeddings")
    ap.add_argument("--hard", action="store_true",
                    help=f"also the hard synthetic set ({short_count(HARD_N)} x {DIM})")
    ap.add_argument("--data", default=DATA_DIR, help="where the data sets are made and kept"
                    " (default: %(default)s)")


def cli_datasets(args, num_queries):
    """The data sets that add_data_args' options name, each loaded when its turn comes."""
    for n in args.sizes.split(","):
        if n:
            yield clustered_dataset(args.data, int(n), num_queries)
    if args.real:
        yield real_dataset(args.data, num_queries)
    if args.hard:
        yield hard_dataset(args.data, num_queries)


def main():
    ap = argparse.ArgumentParser(description="Makes the hard synthetic data set.")
    ap.add_argument("--data", default=DATA_DIR, help="where it is made and kept"
                    " (default: %(default)s)")
    ap.add_argument("--n", type=int, default=HARD_N, help="base vectors (default: %(default)s)")
    ap.add_argument("--check-recall", action="store_true",
                    help="print the recall@10 of one probe of the default lists (faiss)")
    args = ap.parse_args()
    ds = hard_dataset(args.data, HARD_QUERIES, n=args.n)
    print(f"{ds.name}: n={ds.n} dim={ds.dim} queries={len(ds.queries)} truth=top-100 eucl+cos"
          f" under {args.data}", flush=True)
    if args.check_recall:
        print(f"one probe of {ds.clusters} lists (faiss IVF-Flat): recall@10"
              f" {one_probe_recall(ds):.3f} (load {common.load_average()})", flush=True)


if __name__ == "__main__":
    main()
