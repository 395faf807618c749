"""K-Means training against faiss-cpu, one thread each, in the same run: quorant.build_index
(mapped .fvecs, SIMD on) against faiss.Kmeans with the same number of clusters and iterations
over all points (no subsampling). Reports the time per epoch of both, their ratio, and quorant's
effective pair-distance throughput (vectors x clusters x dim elements per second, as if every
distance were computed; pruning skips most). Times are this process's CPU time.

quorant's fraction of vector-centroid distances skipped in each epoch comes from the native
build-bench/kmeans_distances (`make bench-native`), which trains on the same file with the same
clusters and epochs from its own seeded start; it is left out when that program is not built.

The report calls training(); run alone:

    python -m benchmarks.bench_train [--sizes 100000,1000000] [--real] [--epochs 10]
"""
import argparse
import os
import subprocess

from benchmarks import bench_search, common, datasets
from benchmarks.common import log
from benchmarks.records import TrainingRow

KMEANS_DISTANCES = os.path.join(common.ROOT, "build-bench", "kmeans_distances")


def skipped_fractions(ds, epochs):
    """The share of exact distances that training skips in each epoch, from the native program
    training on the same file, or None when that program is not built."""
    if not os.path.exists(KMEANS_DISTANCES):
        log("  skipped fractions need build-bench/kmeans_distances"
                         " (make bench-native)")
        return None
    out = subprocess.run([KMEANS_DISTANCES, ds.path, str(ds.clusters), str(epochs),
                          str(common.SEED)], capture_output=True, text=True, check=True,
                         timeout=3600).stdout
    skipped = []
    for line in out.splitlines():
        if line.startswith("epoch "):
            words = line.replace(",", "").split()
            skipped.append(float(words[words.index("skipped") + 1]))
    return skipped


def training(ds, mapped, epochs):
    """Trains `mapped` (a quorant index over ds's file) and faiss Kmeans on ds. Returns the record
    and faiss's centroids, over which the IVF comparison builds faiss's index."""
    import faiss

    setup = common.setup_line(n=ds.n, dim=ds.dim, clusters=ds.clusters, epochs=epochs,
                              simd="on", threads=1, clock="cpu")
    log(f"[training] {ds.name}: {setup}")
    with common.one_thread():
        with common.native_stdout_silenced():
            t = common.clock()
            mapped.build_index(ds.clusters, epochs)
            q_time = common.clock() - t
        km = faiss.Kmeans(ds.dim, ds.clusters, niter=epochs, verbose=False, seed=common.SEED,
                          max_points_per_centroid=ds.n)
        t = common.clock()
        km.train(ds.base)
        f_time = common.clock() - t
    row = TrainingRow(ds.name, ds.n, ds.dim, ds.clusters, epochs, q_time / epochs,
                      f_time / epochs, ds.n * ds.clusters * ds.dim * epochs / q_time,
                      skipped_fractions(ds, epochs))
    skipped = ("" if row.skipped_per_epoch is None else "; distances skipped per epoch "
               + " ".join(f"{s:.1%}" for s in row.skipped_per_epoch))
    log(f"  quorant {row.quorant_s_per_epoch * 1e3:.1f} ms/epoch, faiss"
                     f" {row.faiss_s_per_iter * 1e3:.1f} ms/iteration, quorant/faiss time"
                     f" {q_time / f_time:.2f}x (target <= 0.5x), effective"
                     f" {row.pair_elements_per_s / 1e9:.1f} G pair-elements/s{skipped}")
    return row, km.centroids


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    datasets.add_data_args(ap)
    ap.add_argument("--epochs", type=int, default=10, help="K-Means epochs (default: %(default)s)")
    args = ap.parse_args(argv)
    faiss = common.load_faiss()
    print("setup: " + common.setup_line(cpu=common.cpu_model().replace(" ", "_"), threads=1,
                                        seed=common.SEED, faiss=faiss.__version__), flush=True)
    for ds in datasets.cli_datasets(args, 1):
        training(ds, bench_search.mapped_index(ds), args.epochs)


if __name__ == "__main__":
    main()
