"""File benchmarks: mapping .fvecs files of growing size, saving and loading a large .ivf index,
and the first search over freshly mapped (cold) pages against later ones.

Peers measured in the same run: NumPy's own memory map and a whole-file read of the same .fvecs
file, and a plain Python write/read of as many bytes as the .ivf file holds.

Times are medians (and minima) of repeated calls on a warm page cache unless said otherwise.
Run with `make bench-files` (python -m benchmarks.bench_files). Data goes to bench-results/ and
is reused between runs."""
import argparse
import dataclasses
import json
import os
import statistics
import struct
import time

import numpy as np

from benchmarks.common import (DATA_DIR, DIM, SEED, cached_fvecs, drop_file_cache,
                               native_stdout_silenced, queries_like, run_main, setup_line)
from benchmarks.records import LoadRow


def timed(fn, repeats):
    """Median and minimum wall time of `repeats` calls, in milliseconds."""
    times = []
    for _ in range(repeats):
        t = time.perf_counter()
        fn()
        times.append((time.perf_counter() - t) * 1e3)
    return statistics.median(times), min(times)


def new_index():
    import quorant

    with native_stdout_silenced():
        return quorant.VectorIndex()


def bench_load_fvecs(data_dir, sizes, repeats, results):
    import quorant

    print("== load_fvecs: mapping cost against file size (warm page cache) ==")
    for n in sizes:
        path = cached_fvecs(data_dir, n)
        size = os.path.getsize(path)
        setup = setup_line(n=n, dim=DIM, file_mib=f"{size / 2**20:.1f}", repeats=repeats)

        def load(path=path):  # a new record, the mapping, and its release
            idx = quorant.VectorIndex()
            idx.load_fvecs(path)
            del idx

        def numpy_memmap(path=path):
            m = np.memmap(path, dtype=np.float32, mode="r")
            del m

        with native_stdout_silenced():
            ours, ours_min = timed(load, repeats)
        peer_map, _ = timed(numpy_memmap, repeats)
        # Reading the whole file is the cost mapping avoids; a few repeats are enough. The first,
        # untimed read brings back pages that an earlier cold-search run dropped.
        def read_all(path=path):
            return np.fromfile(path, dtype=np.float32)

        timed(read_all, 1)
        peer_read, _ = timed(read_all, min(repeats, 3))
        print(f"  {setup}: load_fvecs {ours:.3f} ms (min {ours_min:.3f}) | "
              f"np.memmap {peer_map:.3f} ms (ratio {ours / peer_map:.2f}) | "
              f"np.fromfile {peer_read:.3f} ms (ratio {ours / peer_read:.5f})")
        results.append(LoadRow(n, DIM, size, ours, ours_min, peer_map, peer_read))


def handcrafted_ivf(path, base, num_clusters, seed=SEED):
    """An .ivf index over `base` without training: ids assigned to lists at random, centroids the
    means of their lists. Its lists are spread over the whole file like a real index's, which is
    what decides how a search touches the mapped pages."""
    rng = np.random.default_rng(seed)
    n = len(base)
    labels = rng.integers(0, num_clusters, size=n)
    order = np.argsort(labels, kind="stable").astype(np.int32)
    counts = np.bincount(labels, minlength=num_clusters)
    starts = np.concatenate([[0], np.cumsum(counts)[:-1]])
    sums = np.add.reduceat(base[order].astype(np.float64), starts, axis=0)
    centroids = (sums / np.maximum(counts, 1)[:, None]).astype(np.float32)
    with open(path, "wb") as f:
        f.write(b"QRNT" + struct.pack("<Hii", 1, num_clusters, base.shape[1]))
        f.write(centroids.tobytes())
        for c in range(num_clusters):
            f.write(struct.pack("<i", counts[c]))
            f.write(order[starts[c]:starts[c] + counts[c]].tobytes())
    return path


def bench_index_files(data_dir, n, num_clusters, repeats, results):
    print(f"== save_index / load_index: {num_clusters} clusters over {n} vectors ==")
    base_path = cached_fvecs(data_dir, n)
    base = np.memmap(base_path, dtype=np.float32, mode="r").reshape(n, DIM + 1)[:, 1:]
    ivf_path = os.path.join(data_dir, f"random_lists_{n}x{DIM}_c{num_clusters}.ivf")
    if not os.path.exists(ivf_path):
        handcrafted_ivf(ivf_path + ".tmp", base, num_clusters)
        os.replace(ivf_path + ".tmp", ivf_path)
    size = os.path.getsize(ivf_path)
    assert size == 14 + 4 * num_clusters * (DIM + 1) + 4 * n
    idx = new_index()
    with native_stdout_silenced():
        idx.load_fvecs(base_path)
        idx.load_index(ivf_path)
    out_path = os.path.join(data_dir, "resaved.ivf")
    setup = setup_line(n=n, dim=DIM, clusters=num_clusters, file_mib=f"{size / 2**20:.2f}",
                       repeats=repeats)

    def save():
        idx.save_index(out_path)

    def load():
        idx.load_index(ivf_path)

    payload = open(ivf_path, "rb").read()

    def peer_write():
        with open(out_path + ".peer", "wb") as f:
            f.write(payload)

    def peer_read():
        with open(ivf_path, "rb") as f:
            f.read()

    with native_stdout_silenced():
        saved, saved_min = timed(save, repeats)
        loaded, loaded_min = timed(load, repeats)
    assert open(out_path, "rb").read() == payload  # the save is byte-identical
    wrote, wrote_min = timed(peer_write, repeats)
    read, read_min = timed(peer_read, repeats)
    mib = size / 2**20
    print(f"  {setup}: save_index {saved:.2f} ms (min {saved_min:.2f}; "
          f"{mib / saved * 1e3:.0f} MiB/s) | python write of the same bytes {wrote:.2f} ms "
          f"(min {wrote_min:.2f}) | ratio {saved / wrote:.2f}"
          f" (min/min {saved_min / wrote_min:.2f})")
    print(f"  {setup}: load_index {loaded:.2f} ms (min {loaded_min:.2f}; "
          f"{mib / loaded * 1e3:.0f} MiB/s) | python read of the same bytes {read:.2f} ms "
          f"(min {read_min:.2f}) | ratio {loaded / read:.2f} (min/min {loaded_min / read_min:.2f})")
    results.append({"bench": "index_files", "n": n, "dim": DIM, "clusters": num_clusters,
                    "file_bytes": size, "save_index_ms": saved, "save_index_min_ms": saved_min,
                    "load_index_ms": loaded, "load_index_min_ms": loaded_min,
                    "python_write_ms": wrote, "python_read_ms": read})
    os.remove(out_path + ".peer")
    os.remove(out_path)
    return ivf_path


def bench_cold_search(data_dir, n, num_clusters, ivf_path, nprobe, later, results):
    print("== first search after mapping (cold pages) against later ones ==")
    base_path = cached_fvecs(data_dir, n)
    base = np.memmap(base_path, dtype=np.float32, mode="r").reshape(n, DIM + 1)[:, 1:]
    queries = [q.tolist() for q in queries_like(base, later + 1)]
    del base
    for label, trained, probes in (("ivf", True, nprobe), ("exhaustive", False, 0)):
        cached_after_drop = drop_file_cache(base_path)
        idx = new_index()
        with native_stdout_silenced():
            idx.load_fvecs(base_path)
            if trained:
                idx.load_index(ivf_path)
        t = time.perf_counter()
        idx.search(queries[0], k=10, nprobe=max(probes, 1))
        first = (time.perf_counter() - t) * 1e3
        # The same query again (its pages now resident), then fresh queries.
        t = time.perf_counter()
        idx.search(queries[0], k=10, nprobe=max(probes, 1))
        repeat = (time.perf_counter() - t) * 1e3
        rest = []
        for q in queries[1:]:
            t = time.perf_counter()
            idx.search(q, k=10, nprobe=max(probes, 1))
            rest.append((time.perf_counter() - t) * 1e3)
        del idx
        setup = setup_line(n=n, dim=DIM, clusters=num_clusters if trained else 0,
                           nprobe=probes if trained else "-", k=10, simd="off",
                           cached_after_drop=f"{cached_after_drop:.1%}")
        later_ms = statistics.median(rest)
        print(f"  {label} {setup}: first search {first:.1f} ms | same query again {repeat:.1f} ms"
              f" | median of {len(rest)} later queries {later_ms:.1f} ms"
              f" (first/later ratio {first / later_ms:.1f})")
        results.append({"bench": "cold_search", "mode": label, "n": n, "dim": DIM,
                        "nprobe": probes, "cached_after_drop": cached_after_drop,
                        "first_ms": first, "repeat_ms": repeat, "later_median_ms": later_ms})


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--data-dir", default=DATA_DIR,
                        help="where the .fvecs and .ivf files are made and kept"
                             " (default: %(default)s)")
    parser.add_argument("--sizes", default="1000,100000,1000000,2100000",
                        help="vector counts of the mapped files (dim 128; 2.1M is 1.01 GiB)"
                             " (default: %(default)s)")
    parser.add_argument("--index-n", type=int, default=1_000_000,
                        help="vectors under the saved and loaded index (default: %(default)s)")
    parser.add_argument("--clusters", type=int, default=1024,
                        help="lists of that index (default: %(default)s)")
    parser.add_argument("--nprobe", type=int, default=8,
                        help="lists probed by the cold searches (default: %(default)s)")
    parser.add_argument("--repeats", type=int, default=20,
                        help="calls per timing (default: %(default)s)")
    parser.add_argument("--json", default="bench-results/bench_files.json",
                        help="where the results are written (default: %(default)s)")
    args = parser.parse_args(argv)

    results = []
    bench_load_fvecs(args.data_dir, [int(s) for s in args.sizes.split(",")], args.repeats,
                     results)
    ivf_path = bench_index_files(args.data_dir, args.index_n, args.clusters,
                                 args.repeats, results)
    bench_cold_search(args.data_dir, args.index_n, args.clusters, ivf_path, args.nprobe, 20,
                      results)
    os.makedirs(os.path.dirname(args.json) or ".", exist_ok=True)
    with open(args.json, "w") as f:
        json.dump([dataclasses.asdict(r) if dataclasses.is_dataclass(r) else r for r in results],
                  f, indent=1)
    print(f"results written to {args.json}")


if __name__ == "__main__":
    run_main(main)
