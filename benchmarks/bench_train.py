"""K-Means training against faiss-cpu in the same run. The threaded comparison (what this
command runs): quorant_batch.train against faiss.Kmeans (all points, no subsampling; with
--metric cos faiss's spherical K-Means) at each thread count of --threads, the same clusters and
iterations; per epoch the wall time and the process's CPU time of both, their ratio (target:
quorant at most 0.5x faiss's time per iteration on every core), quorant's 1-to-N speed-up (target
at least 6x from 1 to 8 threads), whether every thread count gave the one-thread centroids bit for
bit, and the shares of vector-centroid pairs skipped and bracketed per epoch (from train's own
counts).

The report calls training(): build_index (one thread, mapped .fvecs, SIMD on) against faiss on
one thread, with the skipped shares from the native build-bench/kmeans_distances
(`make bench-native`) when it is built.

    python -m benchmarks.bench_train [--sizes 100000,1000000] [--real] [--hard]
        [--epochs 10] [--metric eucl|cos] [--threads 1,2,4,8]

--hard is the hard synthetic 1M x 128 (datasets.py), trained into 1,024 lists.
"""
import argparse
import os
import resource
import subprocess
import time


from benchmarks import common, datasets
from benchmarks.common import log
from benchmarks.records import TrainingRow

KMEANS_DISTANCES = os.path.join(common.ROOT, "build-bench", "kmeans_distances")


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


def clocks():
    """Wall time and this process's CPU time (all threads), in seconds."""
    ru = resource.getrusage(resource.RUSAGE_SELF)
    return time.perf_counter(), ru.ru_utime + ru.ru_stime


def since(start):
    wall, cpu = clocks()
    return wall - start[0], cpu - start[1]


def threaded_training(ds, epochs, metric, thread_counts):
    """quorant_batch.train and faiss.Kmeans at each thread count, from one seeded start each;
    returns {threads: (quorant wall, quorant cpu, faiss wall, faiss cpu)} per run."""
    import faiss
    import quorant_batch

    log(f"[training] {ds.name}: " + common.setup_line(
        n=ds.n, dim=ds.dim, clusters=ds.clusters, epochs=epochs, metric=metric, simd="on",
        load=common.load_average().replace(" ", "")))
    idx = common.new_quorant_index()
    with common.native_stdout_silenced():
        quorant_batch.add(idx, ds.base)
        idx.set_simd(True)
    times, first = {}, None
    for t in thread_counts:
        start = clocks()
        stats = quorant_batch.train(idx, ds.clusters, epochs, metric, seed=common.SEED, threads=t)
        q_wall, q_cpu = since(start)
        cents = quorant_batch.centroids(idx)
        if first is None:
            first = (t, cents.view("uint32").copy(), stats)
            pairs = ds.n * ds.clusters
            log("  quorant skipped/bracketed per epoch " + " ".join(
                f"{e['skipped'] / pairs:.1%}/{e['bracketed'] / pairs:.1%}" for e in stats))
        same = bool((cents.view("uint32") == first[1]).all()) and stats == first[2]
        faiss.omp_set_num_threads(t)
        km = faiss.Kmeans(ds.dim, ds.clusters, niter=epochs, verbose=False, seed=common.SEED,
                          max_points_per_centroid=ds.n, spherical=metric == "cos")
        start = clocks()
        km.train(ds.base)
        f_wall, f_cpu = since(start)
        times[t] = (q_wall, q_cpu, f_wall, f_cpu)
        one = times[thread_counts[0]]
        log(f"  {t} threads: quorant {q_wall / epochs * 1e3:.1f} ms/epoch (cpu"
            f" {q_cpu / epochs * 1e3:.1f}), faiss {f_wall / epochs * 1e3:.1f} ms/iteration (cpu"
            f" {f_cpu / epochs * 1e3:.1f}), quorant/faiss {q_wall / f_wall:.2f}x wall"
            f" {q_cpu / f_cpu:.2f}x cpu (target <= 0.5x); speed-up from {thread_counts[0]}"
            f" thread(s) {one[0] / q_wall:.2f}x wall; same bits as {first[0]} thread(s): "
            + ("yes" if same else "NO"))
    if len(ds.queries) and ds.truth is not None:
        found, _ = quorant_batch.search(idx, ds.queries, common.K, 1, metric)
        log(f"  one probe of {ds.clusters} lists after the training: recall@10"
            f" {common.recall_at(found.tolist(), ds.truth):.3f}")
    return times


def two_node_training(ds, epochs, metric, threads):
    """K-Means across two Ray worker nodes on this machine (loopback, one shard each, an actor of
    `threads` CPUs per node) against one process on `threads` threads and on twice as many (the
    same total), from the same seeded start: the wall times in all and of the epochs alone (from
    the first epoch's start to the last's end, after the actors have mapped their shards), and
    whether the centroids and lists are the same bits. The nodes' worker processes are started
    before the clock runs, as on a cluster that is already up."""
    import shutil
    import tempfile

    import quorant_batch
    from quorant_cluster import Manifest
    from quorant_cluster.split import split_fvecs
    from quorant_cluster.train import train_across_shards
    from quorant_cluster.util import import_ray

    ray = import_ray()  # binds to loopback
    from ray.cluster_utils import Cluster

    log(f"[two-node training] {ds.name}: " + common.setup_line(
        n=ds.n, dim=ds.dim, clusters=ds.clusters, epochs=epochs, metric=metric,
        threads_per_node=threads, load=common.load_average().replace(" ", "")))
    folder = tempfile.mkdtemp(prefix="two-node-", dir=os.path.dirname(ds.path))
    cluster = None
    try:
        manifest = Manifest.load(split_fvecs(ds.path, os.path.join(folder, "shards"), 2))
        alone = {}
        for t in (threads, 2 * threads):
            ends = []
            start = clocks()
            one = quorant_batch.kmeans(ds.base, ds.clusters, epochs, metric, seed=common.SEED,
                                       threads=t, progress=lambda _, ends=ends: ends.append(
                                           time.perf_counter()))
            wall, cpu = since(start)
            alone[t] = (wall, cpu, later_epochs(ends, wall / epochs))
        cluster = Cluster(initialize_head=True,
                          head_node_args={"num_cpus": 0, "include_dashboard": False})
        for _ in range(2):
            cluster.add_node(num_cpus=threads, include_dashboard=False)
        cluster.wait_for_nodes(timeout=120)
        ray.init(address=cluster.address, log_to_driver=False)
        warm = ray.remote(num_cpus=threads, scheduling_strategy="SPREAD")(_node_pid)
        ray.get([warm.remote() for _ in range(2)], timeout=120)
        ends = []
        start = clocks()
        two = train_across_shards(manifest, ds.clusters, epochs, metric, seed=common.SEED,
                                  on_ray=True, task_options=dict(num_cpus=threads),
                                  progress=lambda _: ends.append(time.perf_counter()))
        two_wall, _ = since(start)
        two_epoch = later_epochs(ends, two_wall / epochs)
        same = (bool((two.centroids.view("uint32") == one[0].view("uint32")).all())
                and all((a == b).all() for a, b in zip(two.lists, one[1])))
        for t, (wall, cpu, epoch) in alone.items():
            log(f"  one process on {t} threads: {wall:.2f} s in all (cpu {cpu:.2f} s),"
                f" {epoch * 1e3:.1f} ms per later epoch")
        log(f"  two nodes of {threads} threads: {two_wall:.2f} s in all,"
            f" {two_epoch * 1e3:.1f} ms per later epoch; faster than one process on"
            + "; ".join(f" {t} threads {wall / two_wall:.2f}x in all, {epoch / two_epoch:.2f}x"
                        " per later epoch" for t, (wall, _, epoch) in alone.items())
            + "; same bits:" + (" yes" if same else " NO"))
    finally:
        ray.shutdown()
        if cluster is not None:
            cluster.shutdown()
        shutil.rmtree(folder, ignore_errors=True)


def _node_pid():
    return os.getpid()


def later_epochs(ends, otherwise):
    """The mean wall time of epochs 2 onwards from the clock readings at each epoch's end (the
    first epoch also waits for the start: mapping, actors, norms); `otherwise` for one epoch."""
    return (ends[-1] - ends[0]) / (len(ends) - 1) if len(ends) > 1 else otherwise


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    datasets.add_data_args(ap, sizes="")
    ap.add_argument("--epochs", type=int, default=10, help="K-Means epochs (default: %(default)s)")
    ap.add_argument("--metric", choices=["eucl", "cos"], default="eucl",
                    help="training metric; faiss's spherical K-Means for cos")
    ap.add_argument("--threads", default="1,8",
                    help="thread counts, comma-separated (default: %(default)s)")
    ap.add_argument("--two-nodes", type=int, default=0, metavar="THREADS",
                    help="also train each set across two loopback Ray nodes of THREADS CPUs"
                    " against one process on THREADS threads")
    ap.add_argument("--models", default="minilm,mpnet",
                    help="with --real: the real sets' models (default: %(default)s)")
    args = ap.parse_args(argv)
    faiss = common.load_faiss()
    threads = [int(t) for t in args.threads.split(",") if t]
    print("setup: " + common.setup_line(cpu=common.cpu_model().replace(" ", "_"),
                                        cpus=quorant_cpus(), seed=common.SEED,
                                        faiss=faiss.__version__), flush=True)
    sets = [ds for ds in datasets.cli_datasets(argparse.Namespace(
        sizes=args.sizes, real=False, hard=False, data=args.data), 1)]
    if args.real:
        sets += [datasets.real_dataset(args.data, 200, model=m) for m in args.models.split(",")]
    if args.hard:
        sets.append(datasets.hard_dataset(args.data, 200, clusters=1024))
    for ds in sets:
        if threads:
            threaded_training(ds, args.epochs, args.metric, threads)
        if args.two_nodes:
            two_node_training(ds, args.epochs, args.metric, args.two_nodes)


def quorant_cpus():
    import quorant_batch
    return quorant_batch.cpu_count()


if __name__ == "__main__":
    common.run_main(main, needs=("faiss",))
