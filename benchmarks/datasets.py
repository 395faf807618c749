"""The data sets every benchmark measures on: the clustered sets of a given size, the real
embeddings of real_data.py and a user's .fvecs files, each with its queries and exact neighbours,
and the command-line options that choose them."""
import math
import os
import sys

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


def real_dataset(data_dir, num_queries, clusters=0):
    """The real embeddings (made on first use, which takes a while: see real_data.py)."""
    rd = real_data.make(data_dir)
    base = rd.base()
    queries = rd.queries()[:num_queries]
    truth = rd.truth("eucl", K)[:num_queries]
    n = len(base)
    return Dataset(f"real {short_count(n)}", f"real-{short_count(n)}", rd.base_path, base,
                   queries, truth, clusters or default_clusters(n), f"{real_data.NAME}_{n}",
                   "all-MiniLM-L6-v2 embeddings of Debian package descriptions")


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
    ap.add_argument("--data", default=DATA_DIR, help="where the data sets are made and kept"
                    " (default: %(default)s)")


def cli_datasets(args, num_queries):
    """The data sets that add_data_args' options name, each loaded when its turn comes."""
    for n in args.sizes.split(","):
        if n:
            yield clustered_dataset(args.data, int(n), num_queries)
    if args.real:
        yield real_dataset(args.data, num_queries)
