"""K-Means training against faiss-cpu, one thread each, in the same run: quorant.build_index
(mapped .fvecs, SIMD on) against faiss.Kmeans with the same number of clusters and iterations
over all points (no subsampling); with --metric cos, quorant's cosine training against faiss's
spherical K-Means. Reports the time per epoch of both, their ratio, and quorant's effective
pair-distance throughput (vectors x clusters x dim elements per second, as if every distance
were computed; pruning skips most). Times are this process's CPU time.

quorant's shares of vector-centroid pairs skipped and bracketed in each epoch come from the
native build-bench/kmeans_distances (`make bench-native`), which trains on the same file with the
same clusters, epochs and metric from its own seeded start; they are left out when that program
is not built.

The report calls training(); run alone:

    python -m benchmarks.bench_train [--sizes 100000,1000000] [--real] [--epochs 10]
        [--metric eucl|cos] [--overlapping 100000]

--overlapping N adds N vectors around the same kind of centres with ten thirds of the spread:
clusters that overlap, on which one probe of the default lists finds under 0.7 of the ten
nearest neighbours (the recall is printed beside the timing).
"""
import argparse
import os
import subprocess

import numpy as np

from benchmarks import common, datasets
from benchmarks.common import log
from benchmarks.records import TrainingRow

KMEANS_DISTANCES = os.path.join(common.ROOT, "build-bench", "kmeans_distances")
OVERLAP_SPREAD = 60  # ten thirds of the clustered sets' spread of 18


def overlapping_dataset(data_dir, n, num_queries=200):
    """SIFT-like vectors around 1,000 centres as in the clustered sets, with ten thirds of their
    spread, written once under data_dir."""
    os.makedirs(data_dir, exist_ok=True)
    path = os.path.join(data_dir, f"overlapping_{n}x{common.DIM}_seed{common.SEED}.fvecs")
    rng = np.random.default_rng(common.SEED)
    centers = rng.uniform(0, 160, size=(1000, common.DIM)).astype(np.float32)
    which = rng.integers(0, 1000, size=n + num_queries)
    noise = rng.normal(0, OVERLAP_SPREAD, size=(n + num_queries, common.DIM))
    x = np.clip(np.rint(centers[which] + noise), 0, 255).astype(np.float32)
    base, queries = x[:n], x[n:]
    if not os.path.exists(path) or os.path.getsize(path) != n * (common.DIM + 1) * 4:
        common.write_fvecs(path + ".tmp", base)
        os.replace(path + ".tmp", path)
    truth = common.exact_ground_truth(base, queries, common.K)
    return datasets.Dataset(f"overlapping {datasets.short_count(n)}",
                            f"overlapping-{datasets.short_count(n)}", path, base, queries, truth,
                            datasets.default_clusters(n), f"overlapping_{n}",
                            "overlapping clusters")


def one_probe_recall(mapped, ds):
    """recall@10 of searches probing one list of the index just trained."""
    found = [[i for i, _ in mapped.search(q.tolist(), common.K, 1)] for q in ds.queries]
    return common.recall_at(found, ds.truth)


def epoch_statistics(ds, epochs, metric):
    """Per epoch, the shares of vector-centroid pairs whose exact distance training skipped and
    that it bracketed, from the native program training on the same file, or None when that
    program is not built."""
    if not os.path.exists(KMEANS_DISTANCES):
        log("  skipped fractions need build-bench/kmeans_distances (make bench-native)")
        return None
    cmd = [KMEANS_DISTANCES, ds.path, str(ds.clusters), str(epochs), str(common.SEED)]
    if metric == "cos":
        cmd.append("--cos")
    out = subprocess.run(cmd, capture_output=True, text=True, check=True, timeout=3600).stdout
    stats = []
    for line in out.splitlines():
        if line.startswith("epoch "):
            words = line.replace(",", "").split()
            stats.append((float(words[words.index("skipped") + 1]),
                          float(words[words.index("bracketed") + 1])))
    return stats


def training(ds, mapped, epochs, metric="eucl"):
    """Trains `mapped` (a quorant index over ds's file) and faiss Kmeans on ds. Returns the record
    and faiss's centroids, over which the IVF comparison builds faiss's index."""
    import faiss

    setup = common.setup_line(n=ds.n, dim=ds.dim, clusters=ds.clusters, epochs=epochs,
                              metric=metric, simd="on", threads=1, clock="cpu",
                              load=" ".join(f"{v:.2f}" for v in os.getloadavg()))
    log(f"[training] {ds.name}: {setup}")
    with common.one_thread():
        with common.native_stdout_silenced():
            t = common.clock()
            mapped.build_index(ds.clusters, epochs, metric)
            q_time = common.clock() - t
        km = faiss.Kmeans(ds.dim, ds.clusters, niter=epochs, verbose=False, seed=common.SEED,
                          max_points_per_centroid=ds.n, spherical=metric == "cos")
        t = common.clock()
        km.train(ds.base)
        f_time = common.clock() - t
    stats = epoch_statistics(ds, epochs, metric)
    row = TrainingRow(ds.name, ds.n, ds.dim, ds.clusters, epochs, q_time / epochs,
                      f_time / epochs, ds.n * ds.clusters * ds.dim * epochs / q_time,
                      None if stats is None else [s for s, _ in stats])
    skipped = ("" if stats is None else "; skipped/bracketed per epoch "
               + " ".join(f"{s:.1%}/{b:.1%}" for s, b in stats))
    log(f"  quorant {row.quorant_s_per_epoch * 1e3:.1f} ms/epoch, faiss"
        f" {row.faiss_s_per_iter * 1e3:.1f} ms/iteration, quorant/faiss time"
        f" {q_time / f_time:.2f}x (target <= 0.5x), effective"
        f" {row.pair_elements_per_s / 1e9:.1f} G pair-elements/s{skipped}")
    return row, km.centroids


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    datasets.add_data_args(ap)
    ap.add_argument("--epochs", type=int, default=10, help="K-Means epochs (default: %(default)s)")
    ap.add_argument("--metric", choices=["eucl", "cos"], default="eucl",
                    help="training metric; faiss's spherical K-Means for cos")
    ap.add_argument("--overlapping", type=int, default=0,
                    help="also overlapping clusters of this many vectors")
    args = ap.parse_args(argv)
    faiss = common.load_faiss()
    print("setup: " + common.setup_line(cpu=common.cpu_model().replace(" ", "_"), threads=1,
                                        seed=common.SEED, faiss=faiss.__version__), flush=True)
    for ds in datasets.cli_datasets(args, 1):
        training(ds, common.mapped_index(ds), args.epochs, args.metric)
    if args.overlapping:
        ds = overlapping_dataset(args.data, args.overlapping)
        mapped = common.mapped_index(ds)
        training(ds, mapped, args.epochs, args.metric)
        log(f"  one probe of {ds.clusters} lists: recall@10 {one_probe_recall(mapped, ds):.3f}")


if __name__ == "__main__":
    common.run_main(main, needs=("faiss",))
