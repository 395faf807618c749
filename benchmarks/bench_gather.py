"""IVF probing against the gather reference: runs quorant_bench_gather (bench_gather.cpp) on an
.fvecs file, the .ivf index that quorant trained over it and a set of queries, in memory and
mapped, and returns its figures as records. The report calls measure() after training; run
alone it trains an index on each data set first:

    python -m benchmarks.bench_gather [--sizes 100000] [--real] [--nprobe 1,4,16,64]
"""
import argparse
import json
import os
import subprocess
import sys

from benchmarks import common, datasets
from benchmarks.records import GatherRow

BINARY = os.path.join(common.ROOT, "build-bench", "quorant_bench_gather")


def measure(ds, index, nprobes, data_dir, queries=200, rounds=3, timeout_s=3600):
    """Saves `index` (trained over ds's file) beside the data and runs the reference on it."""
    if not os.path.exists(BINARY):
        sys.exit(f"{BINARY} is missing: `make bench-native` builds it")
    ivf_path = os.path.join(data_dir, f"gather_{ds.cache_key}_c{ds.clusters}.ivf")
    q_path = os.path.join(data_dir, f"gather_{ds.cache_key}_q{queries}.fvecs")
    with common.native_stdout_silenced():
        index.save_index(ivf_path)
    common.write_fvecs(q_path, ds.queries[:queries])
    cmd = [BINARY, "--fvecs", ds.path, "--ivf", ivf_path, "--queries", q_path,
           "--nprobe", ",".join(str(p) for p in nprobes), "--rounds", str(rounds),
           "--k", str(common.K)]
    try:
        out = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout_s, check=True)
    except subprocess.CalledProcessError as e:
        sys.exit(f"quorant_bench_gather failed: {' '.join(cmd)}\n{e.stderr.strip()}")
    rows = []
    for line in out.stdout.splitlines():
        if line.startswith("{"):
            rec = json.loads(line)
            for key in ("k", "metric", "reference_s", "quorant_s"):
                del rec[key]
            rows.append(GatherRow(data=ds.name, **rec))
        else:
            print("  " + line.lstrip("# "), flush=True)
    os.remove(q_path)
    os.remove(ivf_path)
    return rows


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    datasets.add_data_args(ap, sizes="100000")
    ap.add_argument("--nprobe", default="1,4,16,64",
                    help="probing depths, comma-separated (default: %(default)s)")
    ap.add_argument("--epochs", type=int, default=10,
                    help="K-Means epochs of the index (default: %(default)s)")
    args = ap.parse_args(argv)
    print(f"cpu {common.cpu_model()}", flush=True)
    for ds in datasets.cli_datasets(args, 200):
        idx = common.new_quorant_index()
        with common.native_stdout_silenced():
            idx.load_fvecs(ds.path)
            idx.build_index(ds.clusters, args.epochs)
        measure(ds, idx, [int(p) for p in args.nprobe.split(",")], args.data)


if __name__ == "__main__":
    main()
