"""IVF probing against the gather and contiguous references: runs quorant_bench_gather
(bench_gather.cpp) on an .fvecs file, the .ivf index that quorant trained over it and a set of
queries, in memory and mapped, and returns its figures as records. The report calls measure()
after training; run alone it trains an index on each data set first, and with --cluster-order
also measures the same index on a cluster-ordered store: the file rewritten list by list and
its index re-labelled, made by quorant_cluster's order step on a one-shard manifest.

    python -m benchmarks.bench_gather [--sizes 100000] [--real] [--nprobe 1,4,16,64]
                                      [--cluster-order]
"""
import argparse
import dataclasses
import json
import os
import shutil
import subprocess
import sys

from benchmarks import common, datasets
from benchmarks.records import GatherRow

BINARY = os.path.join(common.ROOT, "build-bench", "quorant_bench_gather")


def measure(ds, index, nprobes, data_dir, queries=200, rounds=3, timeout_s=3600):
    """Saves `index` (trained over ds's file) beside the data and runs the reference on it."""
    ivf_path = os.path.join(data_dir, f"gather_{ds.cache_key}_c{ds.clusters}.ivf")
    with common.native_stdout_silenced():
        index.save_index(ivf_path)
    try:
        return run(ds, ds.path, ivf_path, nprobes, data_dir, queries, rounds, timeout_s)
    finally:
        os.remove(ivf_path)


def run(ds, fvecs, ivf_path, nprobes, data_dir, queries=200, rounds=3, timeout_s=3600,
        order="id"):
    """quorant_bench_gather on one .fvecs + .ivf pair with ds's queries."""
    if not os.path.exists(BINARY):
        sys.exit(f"{BINARY} is missing: `make bench-native` builds it")
    q_path = os.path.join(data_dir, f"gather_{ds.cache_key}_q{queries}.fvecs")
    common.write_fvecs(q_path, ds.queries[:queries])
    cmd = [BINARY, "--fvecs", fvecs, "--ivf", ivf_path, "--queries", q_path,
           "--nprobe", ",".join(str(p) for p in nprobes), "--rounds", str(rounds),
           "--k", str(common.K)]
    try:
        out = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout_s, check=True)
    except subprocess.CalledProcessError as e:
        sys.exit(f"quorant_bench_gather failed: {' '.join(cmd)}\n{e.stderr.strip()}")
    finally:
        os.remove(q_path)
    rows = []
    for line in out.stdout.splitlines():
        if line.startswith("{"):
            rec = json.loads(line)
            for key in ("k", "metric", "reference_s", "quorant_s"):
                del rec[key]
            rows.append(GatherRow(data=ds.name, order=order, **rec))
        else:
            print(f"  [{order} order] " + line.lstrip("# "), flush=True)
    return rows


def cluster_ordered_store(ds, ivf_path, epochs, data_dir):
    """A one-shard manifest over ds's file with the index at ivf_path, put in cluster order by
    order_shards; returns the folder and the rewritten .fvecs and .ivf."""
    from quorant_cluster import Manifest, order_shards, split_fvecs
    from quorant_cluster.manifest import FileEntry, IndexInfo

    folder = os.path.join(data_dir, f"gather_{ds.cache_key}_c{ds.clusters}_ordered")
    shutil.rmtree(folder, ignore_errors=True)
    mpath = split_fvecs(ds.path, folder, 1)
    m = Manifest.load(mpath)
    name = "shard-000.ivf"
    shutil.copyfile(ivf_path, os.path.join(folder, name))
    m.shards[0] = dataclasses.replace(m.shards[0],
                                      index=FileEntry.of(os.path.join(folder, name)))
    m.index = IndexInfo(clusters=ds.clusters, epochs=epochs, metric="eucl", simd=True,
                        trained_on=ds.n)
    m.save(mpath)
    shard = order_shards(mpath).shards[0]
    return folder, os.path.join(folder, shard.vectors.name), os.path.join(folder, shard.index.name)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    datasets.add_data_args(ap, sizes="100000")
    ap.add_argument("--nprobe", default="1,4,16,64",
                    help="probing depths, comma-separated (default: %(default)s)")
    ap.add_argument("--epochs", type=int, default=10,
                    help="K-Means epochs of the index (default: %(default)s)")
    ap.add_argument("--rounds", type=int, default=3,
                    help="rounds, best of which is kept (default: %(default)s)")
    ap.add_argument("--cluster-order", action="store_true",
                    help="also measure the same index on a cluster-ordered store (written "
                         "beside the data, removed afterwards)")
    args = ap.parse_args(argv)
    nprobes = [int(p) for p in args.nprobe.split(",")]
    print(f"cpu {common.cpu_model()}; load average {common.load_average()}", flush=True)
    for ds in datasets.cli_datasets(args, 200):
        idx = common.new_quorant_index()
        ivf_path = os.path.join(args.data, f"gather_{ds.cache_key}_c{ds.clusters}.ivf")
        with common.native_stdout_silenced():
            idx.load_fvecs(ds.path)
            idx.build_index(ds.clusters, args.epochs)
            idx.save_index(ivf_path)
        del idx
        try:
            run(ds, ds.path, ivf_path, nprobes, args.data, rounds=args.rounds)
            if args.cluster_order:
                folder, fvecs, ordered_ivf = cluster_ordered_store(ds, ivf_path, args.epochs,
                                                                   args.data)
                try:
                    run(ds, fvecs, ordered_ivf, nprobes, args.data, rounds=args.rounds,
                        order="cluster")
                finally:
                    shutil.rmtree(folder, ignore_errors=True)
        finally:
            os.remove(ivf_path)
        print(f"load average {common.load_average()}", flush=True)


if __name__ == "__main__":
    common.run_main(main)
