"""Cluster-ordered shards: the rewrite against copying the file, and IVF search on one
cluster-ordered shard served in-process against faiss IndexIVFFlat at matched recall.

- rewrite: order_shards on a one-shard manifest (the source file verified, every vector gathered
  into list order, the file and its id map written, hashed and synced, the re-labelled index,
  the manifest) against three copies of the same file, each timed in wall time with the source
  in the page cache: a plain copy (shutil.copyfile, the kernel copying page cache to page cache,
  nothing synced); the copy synced to disk (fdatasync); and a checked copy, which also hashes
  the source and the copy with SHA-256 one after the other, as the rewrite's checks do.
- ivf: one query per call on one thread (this process's CPU time), over nprobe: quorant's
  InProcessIndex on the cluster-ordered shard (global ids through the id map), its VectorIndex
  alone on the same files (positions, no id map), a VectorIndex on the id-ordered file, and
  faiss IndexIVFFlat; all with the same centroids (K-Means on a sample) and lists, compared at
  matched recall@10.

    python -m benchmarks.bench_ordered [--sizes 1000000] [--only rewrite,ivf] [--rounds 3]

The peers are imported where they are used, after the command has loaded faiss.
"""
import argparse
import os
import shutil
import time

from benchmarks import common, datasets
from benchmarks.common import K, log, qps_at

TARGETS = (0.90, 0.95, 0.99)


def one_shard(ds, folder, clusters, sample, epochs, cluster_order):
    """A one-shard manifest over ds's file in folder, trained on a sample (in cluster order if
    asked); returns its path."""
    from quorant_cluster import split_fvecs, train_shards

    shutil.rmtree(folder, ignore_errors=True)
    mpath = split_fvecs(ds.path, folder, 1)
    train_shards(mpath, clusters, epochs=epochs, sample=min(sample, ds.n),
                 cluster_order=cluster_order)
    return mpath


def _drop_from(folder, names):
    for name in names:
        try:
            os.remove(os.path.join(folder, name))
        except FileNotFoundError:
            pass


def rewrite(ds, data_dir, args):
    from quorant_cluster import Manifest, order_shards
    from quorant_cluster.files import sha256_of

    folder = os.path.join(data_dir, f"ordered_{ds.cache_key}_rewrite")
    mpath = one_shard(ds, folder, ds.clusters, args.sample, args.epochs, cluster_order=False)
    m = Manifest.load(mpath)
    source = os.path.join(folder, m.shards[0].vectors.name)
    copy = os.path.join(folder, "copy.fvecs")
    manifest_bytes = open(mpath, "rb").read()
    names = set(os.listdir(folder))
    log(f"[rewrite] {ds.name}: {os.path.getsize(source) / 1e6:.0f} MB, "
        f"{common.setup_line(n=ds.n, dim=ds.dim, clusters=ds.clusters)}; wall time, source in "
        f"the page cache, best of {args.rounds}; load average {common.load_average()}")

    def plain():
        shutil.copyfile(source, copy)

    def synced():
        shutil.copyfile(source, copy)
        fd = os.open(copy, os.O_RDONLY)
        try:
            os.fdatasync(fd)
        finally:
            os.close(fd)

    def checked():
        sha256_of(source)
        synced()
        sha256_of(copy)

    def ordered():
        order_shards(mpath, keep=True)

    steps = [("plain copy", plain), ("copy + fdatasync", synced),
             ("copy + fdatasync + SHA-256 of source and copy", checked),
             ("order_shards (the rewrite)", ordered)]
    best = {name: float("inf") for name, _ in steps}
    sha256_of(source)  # the source into the page cache
    for _ in range(args.rounds):
        for name, step in steps:
            start = time.perf_counter()
            step()
            best[name] = min(best[name], time.perf_counter() - start)
            # Back to the id-ordered manifest, the copy and the rewritten files removed.
            with open(mpath, "wb") as f:
                f.write(manifest_bytes)
            _drop_from(folder, set(os.listdir(folder)) - names)
    took = best["order_shards (the rewrite)"]
    for name, _ in steps:
        log(f"  {name:48s} {best[name]:6.3f} s   rewrite / this = {took / best[name]:.2f}x")
    log(f"  load average {common.load_average()}")
    shutil.rmtree(folder, ignore_errors=True)


def sweep(name, search_one, queries, truth, nprobes, min_seconds):
    from benchmarks.records import SweepPoint

    points = []
    for nprobe in nprobes:
        qps, answers = common.run_queries(lambda q, p=nprobe: search_one(q, p), queries,
                                          min_seconds)
        points.append(SweepPoint(nprobe, common.recall_at(answers, truth), qps))
        log(f"  {name:34s} nprobe={nprobe:<4d} recall@10 {points[-1].recall:.4f}"
            f" {qps:9.1f} qps")
    return points


def ivf(ds, data_dir, args):
    import faiss
    import numpy as np

    import quorant
    from quorant_cluster import InProcessIndex, Manifest
    from quorant_cluster.files import read_ivf, write_ivf

    folder = os.path.join(data_dir, f"ordered_{ds.cache_key}_ivf")
    mpath = one_shard(ds, folder, ds.clusters, args.sample, args.epochs, cluster_order=True)
    m = Manifest.load(mpath)
    shard = m.shards[0]
    fvecs = os.path.join(folder, shard.vectors.name)
    index_path = os.path.join(folder, shard.index.name)
    trained = read_ivf(index_path)
    global_ids = np.fromfile(os.path.join(folder, shard.ids.name), dtype="<i8")
    nprobes = [int(p) for p in args.nprobe.split(",")]
    log(f"[ivf] {ds.name}: {common.setup_line(n=ds.n, dim=ds.dim, clusters=ds.clusters, k=K)}"
        f" queries={len(ds.queries)}; K-Means on {min(args.sample, ds.n)} vectors, the same"
        f" centroids and lists for all; one query per call, one thread, CPU time; load average"
        f" {common.load_average()}")

    # The same lists in global ids, for faiss and for a VectorIndex on the id-ordered file.
    lists = [global_ids[ids] for ids in trained.lists]
    quantizer = faiss.IndexFlatL2(ds.dim)
    quantizer.add(trained.centroids)
    flat_ivf = faiss.IndexIVFFlat(quantizer, ds.dim, ds.clusters)
    flat_ivf.is_trained = True
    flat_ivf.add_with_ids(ds.base[global_ids], global_ids)  # faiss lists in the same order
    id_ordered_ivf = os.path.join(folder, "id-ordered.ivf")
    write_ivf(id_ordered_ivf, trained.centroids, [np.sort(ids) for ids in lists])
    with common.native_stdout_silenced():
        by_id = quorant.VectorIndex()
        by_id.load_fvecs(ds.path)
        by_id.load_index(id_ordered_ivf)
        by_id.set_simd(True)
        positions = quorant.VectorIndex()
        positions.load_fvecs(fvecs)
        positions.load_index(index_path)
        positions.set_simd(True)
    served = InProcessIndex(mpath, simd=True, threads=1)

    def ids_of(answer):
        return [i for i, _ in answer]

    runs = {
        "quorant InProcessIndex (cluster order)":
            lambda q, p: ids_of(served.search(q, K, p)),
        "quorant VectorIndex (cluster order)":
            lambda q, p: global_ids[ids_of(positions.search(q, K, p))].tolist(),
        "quorant VectorIndex (id order)":
            lambda q, p: ids_of(by_id.search(q, K, p)),
    }
    results = {}
    with common.one_thread():
        for name, call in runs.items():
            results[name] = sweep(name, call, ds.queries, ds.truth, nprobes, args.min_seconds)

        def faiss_one(q, p):
            flat_ivf.nprobe = p
            return flat_ivf.search(q[None, :], K)[1][0]

        results["faiss IndexIVFFlat"] = sweep("faiss IndexIVFFlat", faiss_one, ds.queries,
                                              ds.truth, nprobes, args.min_seconds)
    peer = results["faiss IndexIVFFlat"]
    for target in TARGETS:
        f = qps_at(peer, target, "nprobe")
        for name in runs:
            q = qps_at(results[name], target, "nprobe")
            if q and f:
                log(f"  at recall {target:.2f}: {name} {q['qps']:.1f} qps ({q['where']}),"
                    f" faiss {f['qps']:.1f} qps ({f['where']}): {q['qps'] / f['qps']:.2f}x")
            else:
                log(f"  at recall {target:.2f}: {name} or faiss does not reach it by nprobe"
                    f" {nprobes[-1]}")
    log(f"  load average {common.load_average()}")
    served.close()
    by_id = positions = flat_ivf = quantizer = None  # freed before the folder goes
    shutil.rmtree(folder, ignore_errors=True)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    datasets.add_data_args(ap, sizes="1000000")
    ap.add_argument("--only", default="rewrite,ivf",
                    help="parts to run, comma-separated: rewrite, ivf (default: %(default)s)")
    ap.add_argument("--rounds", type=int, default=3,
                    help="rounds of the rewrite and the copies, best kept (default: %(default)s)")
    ap.add_argument("--nprobe", default="1,2,4,8,16,32,64,128",
                    help="probing depths of the sweep (default: %(default)s)")
    ap.add_argument("--queries", type=int, default=500,
                    help="queries of the sweep (default: %(default)s)")
    ap.add_argument("--sample", type=int, default=100_000,
                    help="vectors K-Means trains on (default: %(default)s)")
    ap.add_argument("--epochs", type=int, default=10,
                    help="K-Means epochs (default: %(default)s)")
    ap.add_argument("--min-seconds", type=float, default=1.0,
                    help="CPU seconds per sweep point at least (default: %(default)s)")
    args = ap.parse_args(argv)
    parts = set(args.only.split(","))
    if "ivf" in parts:
        common.load_faiss()
    log(f"cpu {common.cpu_model()}, {len(os.sched_getaffinity(0))} cores; load average"
        f" {common.load_average()}")
    for ds in datasets.cli_datasets(args, args.queries):
        if "rewrite" in parts:
            rewrite(ds, args.data, args)
        if "ivf" in parts:
            ivf(ds, args.data, args)


if __name__ == "__main__":
    common.run_main(main, needs=("faiss",))
