"""Shared pieces of the benchmarks: clustered SIFT-like data from a fixed seed, .fvecs files,
the machine's single-core read bandwidth, exact ground truth, keeping the library's status lines
out of the printed figures, the one timing method of the fair comparisons, and the data sets
(clustered, real embeddings, a user's file) that every bench_* module measures on."""
import contextlib
import ctypes
import hashlib
import math
import os
import platform
import sys
import time

import numpy as np

DIM = 128
SEED = 1234


def clustered_chunks(n, dim=DIM, num_centers=1000, seed=SEED, chunk=100_000):
    """SIFT-like float32 data, chunk rows at a time (so that any n fits in memory):
    non-negative, integer-valued components in 0..255 drawn around `num_centers` random centers,
    so that IVF has real structure to find."""
    rng = np.random.default_rng(seed)
    centers = rng.uniform(0, 160, size=(num_centers, dim)).astype(np.float32)
    for start in range(0, n, chunk):
        stop = min(n, start + chunk)
        which = rng.integers(0, num_centers, size=stop - start)
        noise = rng.normal(0, 18, size=(stop - start, dim)).astype(np.float32)
        yield np.clip(np.rint(centers[which] + noise), 0, 255).astype(np.float32)


def clustered_vectors(n, dim=DIM, num_centers=1000, seed=SEED):
    """The first n vectors of clustered_chunks as one matrix."""
    out = np.empty((n, dim), dtype=np.float32)
    start = 0
    for block in clustered_chunks(n, dim, num_centers, seed):
        out[start:start + len(block)] = block
        start += len(block)
    return out


def queries_like(base, n, seed=SEED + 1):
    """Queries drawn from the same distribution as `base` but not in it."""
    rng = np.random.default_rng(seed)
    picks = base[rng.integers(0, len(base), size=n)]
    noise = rng.normal(0, 6, size=picks.shape).astype(np.float32)
    return np.clip(np.rint(picks + noise), 0, 255).astype(np.float32)


def fvecs_bytes(x):
    """A float32 matrix as .fvecs records: per row an int32 dimension, then the floats."""
    x = np.ascontiguousarray(x, dtype=np.float32)
    n, d = x.shape
    rec = np.empty((n, d + 1), dtype=np.float32)
    rec[:, 0] = np.array([d], dtype=np.int32).view(np.float32)[0]
    rec[:, 1:] = x
    return rec.tobytes()


def write_fvecs(path, x):
    """Writes a float32 matrix as .fvecs."""
    with open(path, "wb") as f:
        f.write(fvecs_bytes(x))


def cached_fvecs_path(directory, n, dim=DIM):
    return os.path.join(directory, f"clustered_{n}x{dim}_seed{SEED}.fvecs")


def cached_fvecs(directory, n, dim=DIM):
    """Path of the clustered data set of n vectors, written once (a chunk at a time) and
    reused."""
    os.makedirs(directory, exist_ok=True)
    path = cached_fvecs_path(directory, n, dim)
    if not os.path.exists(path) or os.path.getsize(path) != n * (dim + 1) * 4:
        with open(path + ".tmp", "wb") as f:
            for block in clustered_chunks(n, dim):
                f.write(fvecs_bytes(block))
        os.replace(path + ".tmp", path)
    return path


def read_fvecs(path, limit=None):
    """The vectors of an .fvecs file as a float32 matrix in memory (the first `limit` of them).
    Refuses a file whose records do not all carry the first record's dimension."""
    dim = int(np.fromfile(path, dtype=np.int32, count=1)[0]) if os.path.getsize(path) >= 4 else 0
    if dim <= 0:
        raise ValueError(f"not an .fvecs file: {path}")
    rec = np.memmap(path, dtype=np.float32, mode="r")
    n = rec.size // (dim + 1)
    if limit is not None:
        n = min(n, limit)
    rec = rec[:n * (dim + 1)].reshape(n, dim + 1)
    if (np.asarray(rec[:, 0]).view(np.int32) != dim).any():
        raise ValueError(f"records of different dimensions in {path}")
    return np.ascontiguousarray(rec[:, 1:])


def read_bandwidth_gbs(size_bytes=1 << 30, repeats=5):
    """Single-core sequential read bandwidth: the best of `repeats` sums over a 1 GiB array."""
    a = np.ones(size_bytes // 8, dtype=np.float64)
    a.sum()  # fault the pages in
    best = float("inf")
    for _ in range(repeats):
        t = time.perf_counter()
        a.sum()
        best = min(best, time.perf_counter() - t)
    return size_bytes / best / 1e9


def exact_ground_truth(base, queries, k):
    """Exact k nearest ids under squared Euclidean distance, by matrix products in float64 over
    blocks of the base, so memory stays bounded whatever the base's size."""
    nq, n = len(queries), len(base)
    k = min(k, n)
    best_d = np.full((nq, k), np.inf)
    best_i = np.full((nq, k), -1, dtype=np.int64)
    q64 = np.asarray(queries, dtype=np.float64)
    for start in range(0, n, 65536):
        b = np.asarray(base[start:start + 65536], dtype=np.float64)
        b_sq = (b * b).sum(1)
        kk = min(k, len(b))
        for qs in range(0, nq, 256):
            d = b_sq[None, :] - 2.0 * (q64[qs:qs + 256] @ b.T)
            part = np.argpartition(d, kk - 1, axis=1)[:, :kk]
            cand_d = np.concatenate([best_d[qs:qs + 256], np.take_along_axis(d, part, 1)], 1)
            cand_i = np.concatenate([best_i[qs:qs + 256], part + start], 1)
            keep = np.argsort(cand_d, axis=1, kind="stable")[:, :k]
            best_d[qs:qs + 256] = np.take_along_axis(cand_d, keep, 1)
            best_i[qs:qs + 256] = np.take_along_axis(cand_i, keep, 1)
    return best_i


def cached_ground_truth(directory, base, queries, k, tag=None):
    """Exact neighbours, cached next to the data (they take a while for a million vectors). The
    clustered sets are named by size (their queries follow from the seed); other data by a hash
    of its queries under `tag`."""
    if tag is None:
        tag = f"{len(base)}x{base.shape[1]}"
    else:
        digest = hashlib.sha1(queries.tobytes()).hexdigest()[:10]
        tag = f"{tag}_{len(base)}x{base.shape[1]}_{digest}"
    path = os.path.join(directory, f"gt_{tag}_q{len(queries)}_k{k}.npy")
    if os.path.exists(path):
        return np.load(path)
    truth = exact_ground_truth(base, queries, k)
    os.makedirs(directory, exist_ok=True)
    np.save(path, truth)
    return truth


def recall_at(found, truth):
    """Mean fraction of the true neighbours found, per query."""
    k = truth.shape[1]
    return float(np.mean([len(set(f[:k]) & set(t)) / k for f, t in zip(found, truth)]))


def setup_line(**fields):
    return " ".join(f"{k}={v}" for k, v in fields.items())


_libc = ctypes.CDLL(None)


@contextlib.contextmanager
def native_stdout_silenced():
    """quorant's status lines go through C stdio to file descriptor 1, past sys.stdout: point
    descriptor 1 at /dev/null for the block, flushing both sides around it."""
    sys.stdout.flush()
    _libc.fflush(None)
    saved = os.dup(1)
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 1)
    try:
        yield
    finally:
        _libc.fflush(None)
        os.dup2(saved, 1)
        os.close(saved)
        os.close(devnull)


def cpu_model():
    with contextlib.suppress(OSError):
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    return platform.processor() or "unknown"


# Timing and the data sets that every bench_* module measures on ------------------------------

K = 10
# Every fair comparison is timed in this process's CPU time: each peer runs on the calling thread
# alone, and CPU time stays fair when other work shares the machine's cores.
clock = time.process_time


def one_thread():
    """NumPy's BLAS and faiss's OpenMP pool limited to the calling thread."""
    from threadpoolctl import threadpool_limits
    return threadpool_limits(limits=1)


def run_queries(search_one, queries, min_seconds):
    """One call per query, the pass repeated until `min_seconds` of CPU time have passed.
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


def quorant_ids(answers):
    return [[i for i, _ in a] for a in answers]


def new_quorant_index():
    import quorant
    with native_stdout_silenced():
        idx = quorant.VectorIndex()
        idx.set_simd(True)
    return idx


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
    truth = cached_ground_truth(data_dir, base, queries, K)
    return Dataset(f"clustered {short_count(n)}", f"clustered-{short_count(n)}", path, base,
                   queries, truth, clusters or default_clusters(n),
                   f"clustered_{n}x{DIM}_seed{SEED}", f"clustered, seed {SEED}")


def real_dataset(data_dir, num_queries, clusters=0):
    """The real embeddings (made on first use, which takes a while: see real_data.py)."""
    import real_data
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
    truth = cached_ground_truth(data_dir, base, queries, K, tag=key)
    return Dataset(stem, stem, os.path.abspath(base_path), base, queries, truth,
                   clusters or default_clusters(len(base)), key, os.path.abspath(base_path))


DATA_DIR = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                        "bench-results", "data")


def add_data_args(ap, sizes="100000,1000000"):
    """The data options of every bench_* command line."""
    ap.add_argument("--sizes", default=sizes, help="clustered data sets (comma-separated n)")
    ap.add_argument("--real", action="store_true", help="also the real embeddings")
    ap.add_argument("--data", default=DATA_DIR)


def cli_datasets(args, num_queries):
    """The data sets that add_data_args' options name, each loaded when its turn comes."""
    for n in args.sizes.split(","):
        if n:
            yield clustered_dataset(args.data, int(n), num_queries)
    if args.real:
        yield real_dataset(args.data, num_queries)
