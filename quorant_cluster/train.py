"""Training K-Means once and giving every shard the same centroids with its own part of every
inverted list, ids local to the shard; optionally in cluster order. Filing a shard runs where
its files are: in this process, or as a Ray task per shard, in parallel."""
from __future__ import annotations

import dataclasses
import operator
import os
import time
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple

import numpy as np

import quorant
import quorant_batch
from quorant_cluster.codes import check_codes, encoded
from quorant_cluster.files import (IvfIndex, ShardFileError, folder_lock, map_fvecs, read_ivf,
                                   write_ivf)
from quorant_cluster.lists import check_layout, file_list_shards
from quorant_cluster.manifest import FileEntry, IndexInfo, Manifest, Shard
from quorant_cluster.order import (ordered_names, removed_on_failure, replace_shards,
                                   shard_records, write_cluster_ordered)
from quorant_cluster.split import new_generation, shard_name
from quorant_cluster.util import Progress, check_metric, check_timeout, import_ray, one_line

# Vectors assigned per native call: progress moves, and the converted block stays small.
_ASSIGN_BLOCK = 1 << 16
_FLT_MAX = float(np.finfo(np.float32).max)
# Seconds a failed filing waits for its cancelled tasks to end.
_CANCEL_WAIT = 30.0


def nearest_centroids(centroids: np.ndarray, vectors: np.ndarray, metric: str = "eucl",
                      simd: bool = True, progress: Optional[Progress] = None,
                      threads: Optional[int] = None) -> np.ndarray:
    """The cluster of every vector as training's assignment pass picks it: the first centroid at
    the smallest distance below FLT_MAX, by the same kernel; cluster 0 when no distance
    qualifies. A block of vectors at a time, so a mapped file is never read whole."""
    check_metric(metric)
    centroids = np.ascontiguousarray(centroids, dtype=np.float32)
    finder = None
    if not simd:
        # The batch module assigns against an array with the SIMD kernels only; the plain ones
        # come from an exhaustive k=1 search over the centroids, which keeps the first nearest.
        with quorant_batch.status_silenced():
            finder = quorant.VectorIndex()
            finder.set_simd(False)
        quorant_batch.add(finder, centroids)
    out = np.empty(len(vectors), dtype=np.int32)
    for start in range(0, len(vectors), _ASSIGN_BLOCK):
        block = vectors[start:start + _ASSIGN_BLOCK]
        if finder is None:
            out[start:start + len(block)] = quorant_batch.assign(centroids, block, metric,
                                                                 threads=threads)
        else:
            ids, dists = quorant_batch.search(finder, block, 1, 1, metric, threads=threads)
            out[start:start + len(block)] = np.where(dists[:, 0] < _FLT_MAX, ids[:, 0], 0)
        if progress:
            progress(len(block))
    return out


@dataclasses.dataclass
class Training:
    """What K-Means made: the centroids, and when it ran over every vector, its lists (global
    ids); a sample's lists come from filing instead."""
    centroids: np.ndarray
    lists: Optional[List[np.ndarray]]
    trained_on: int


def train_centroids(manifest: Manifest, num_clusters: int, epochs: int = 10,
                    metric: str = "eucl", simd: bool = True, sample: Optional[int] = None,
                    seed: int = 0, source: Optional[str] = None,
                    progress: Optional[Progress] = None) -> Training:
    """K-Means as build_index trains, in this process outside the interpreter lock, from
    build_index's pick with the generator seeded by seed: over the whole mapped source file
    (quorant_batch.kmeans over all the vectors with that seed, as train_across_shards trains),
    or over sample vectors drawn from the shards by the same seed, gathered a shard at a time.
    progress receives 1 after each epoch."""
    num_clusters, epochs = check_training(num_clusters, epochs, metric)
    seed = check_seed(seed)
    if sample is None:
        src = source or manifest.source_path
        if manifest.source is None or src is None:
            raise ShardFileError(f"The manifest names no source file: "
                                 f"{manifest.directory}")
        manifest.source.verify_at(src)
        vectors = map_fvecs(src)[1][:manifest.count, 1:]
        trained_on = manifest.count
    else:
        rng = np.random.default_rng(seed)
        picks = np.sort(rng.choice(manifest.count, size=min(sample, manifest.count),
                                   replace=False))
        parts = [np.empty((0, manifest.dimension), dtype=np.float32)]
        for s, shard in enumerate(manifest.shards):
            mine = picks[(picks >= shard.offset) & (picks < shard.offset + shard.count)]
            if mine.size:
                parts.append(shard_vectors(manifest, s)[mine - shard.offset])
        vectors = np.concatenate(parts)
        trained_on = len(picks)
    epoch_done = None if progress is None else (lambda _: progress(1))
    centroids, lists = quorant_batch.kmeans(vectors, num_clusters, epochs, metric, simd,
                                            progress=epoch_done, seed=seed)
    return Training(centroids, lists if sample is None else None, trained_on)


class ShardTrainer:
    """One shard's part of a K-Means training, where its files are: its vectors assigned to each
    epoch's centroids on the CPUs it has, then added to the per-cluster sums handed on from the
    shard before it. Run in this process or as a Ray actor on a node that holds the shard."""

    def __init__(self, directory: str, shard: Shard):
        self._vectors = shard_records(directory, shard)[:, 1:]
        self._part: Optional[quorant_batch.KMeansPart] = None

    def rows(self, local_ids: np.ndarray) -> np.ndarray:
        return np.ascontiguousarray(self._vectors[local_ids])

    def begin(self, start: np.ndarray, metric: str, simd: bool,
              threads: Optional[int] = None) -> None:
        self._part = quorant_batch.KMeansPart(self._vectors, start, metric, simd, threads)
        self._shape = start.shape

    def assign(self, centroids: np.ndarray) -> Dict[str, int]:
        assert self._part is not None
        return self._part.assign(centroids)

    def accumulate(self, sums_counts: Optional[Tuple[np.ndarray, np.ndarray]]
                   ) -> Tuple[np.ndarray, np.ndarray]:
        """Adds this shard's members to the sums and counts of the shards before it (None for
        the first shard: zeros)."""
        assert self._part is not None
        if sums_counts is None:
            sums = np.zeros(self._shape, dtype=np.float32)
            counts = np.zeros(self._shape[0], dtype=np.int64)
        else:
            sums, counts = (np.array(a) for a in sums_counts)  # writable copies of what arrived
        self._part.accumulate(sums, counts)
        return sums, counts

    def update(self, centroids: np.ndarray, sums_counts: Tuple[np.ndarray, np.ndarray]
               ) -> np.ndarray:
        """The epoch's new centroids, where the last shard's sums are."""
        return quorant_batch.update_centroids(centroids, *sums_counts)

    def lists(self, num_clusters: int) -> List[np.ndarray]:
        assert self._part is not None
        return lists_of(self._part.assignment, num_clusters)


class _Trainers:
    """Calls to the shards' ShardTrainers, each as a (shard, answer) pair: made in this process,
    or as Ray actor calls (answer: its object ref), each wait for them bounded by timeout."""

    def __init__(self, holders: Sequence[Any], ray: Any, timeout: Optional[float]) -> None:
        self.holders, self.ray, self.timeout = holders, ray, timeout

    def call(self, s: int, name: str, *args: Any) -> Tuple[int, Any]:
        method = getattr(self.holders[s], name)
        return s, (method(*args) if self.ray is None else method.remote(*args))

    def put(self, value: Any) -> Any:
        return value if self.ray is None else self.ray.put(value)

    def get(self, calls: Sequence[Tuple[int, Any]]) -> List[Any]:
        """The answers of calls, in order; a shard's failure as Ray raises it."""
        if self.ray is None:
            return [answer for _, answer in calls]
        try:
            return self.ray.get([ref for _, ref in calls], timeout=self.timeout)
        except self.ray.exceptions.GetTimeoutError:
            raise self._late(calls) from None

    def wait(self, calls: Sequence[Tuple[int, Any]]) -> None:
        """Returns once every call has answered, leaving the answers where they are."""
        if self.ray is None:
            return
        refs = [ref for _, ref in calls]
        ready, _ = self.ray.wait(refs, num_returns=len(refs), timeout=self.timeout,
                                 fetch_local=False)
        if len(ready) < len(refs):
            raise self._late(calls)

    def _late(self, calls: Sequence[Tuple[int, Any]]) -> TimeoutError:
        refs = [ref for _, ref in calls]
        _, late = self.ray.wait(refs, num_returns=len(refs), timeout=0, fetch_local=False)
        shards = sorted({s for s, ref in calls if ref in late})
        return TimeoutError(f"K-Means across the shards: no answer from shards {shards} within "
                            f"{self.timeout} s.")


def train_across_shards(manifest: Manifest, num_clusters: int, epochs: int = 10,
                        metric: str = "eucl", simd: bool = True, seed: int = 0,
                        on_ray: bool = False, address: Optional[str] = None,
                        threads: Optional[int] = None, progress: Optional[Progress] = None,
                        task_options: Optional[Dict[str, Any]] = None,
                        timeout: Optional[float] = None) -> Training:
    """K-Means over every vector of the shards without gathering them: each shard is assigned
    where it is (a ShardTrainer in this process on threads workers, or with on_ray or an address
    a Ray actor per shard spread over the nodes, each on the CPUs it reserves: task_options,
    num_cpus=1 by default), and each epoch's per-cluster sums pass from shard to shard in shard
    order, so that every cluster's sum runs through its members in id order. The start is
    build_index's pick with the generator seeded by seed. The result is quorant_batch.kmeans over
    all the vectors with that seed, bit for bit. progress receives 1 after each epoch. On Ray,
    ShardPlacementError at once when the cluster cannot hold every actor, and TimeoutError
    naming the shards when one wait for them (an epoch's, in effect) outlasts timeout seconds
    (None: no limit); the actors are stopped either way."""
    num_clusters, epochs = check_training(num_clusters, epochs, metric)
    seed = check_seed(seed)
    timeout = None if timeout is None else check_timeout(timeout)
    distributed = bool(on_ray or address)
    if distributed:
        import_ray()  # a one-line error naming the extra when Ray is missing, before any work
    start_ids = quorant_batch.initial_ids(manifest.count, num_clusters, seed)
    offsets = np.array([s.offset for s in manifest.shards] + [manifest.count])
    owner = np.searchsorted(offsets, start_ids, side="right") - 1
    started = False
    ray: Any = None
    holders: List[Any] = []
    try:
        if distributed:
            from quorant_cluster.client import check_room, connect

            options: Dict[str, Any] = dict(num_cpus=1, scheduling_strategy="SPREAD",
                                           max_restarts=0)
            options.update(task_options or {})
            threads = max(1, int(options["num_cpus"] or 1))
            started = connect(address)
            ray = import_ray()
            check_room(ray, options, len(manifest.shards))
            actor = ray.remote(ShardTrainer).options(**options)
            holders = [actor.remote(manifest.directory, shard) for shard in manifest.shards]
        else:
            holders = [ShardTrainer(manifest.directory, shard) for shard in manifest.shards]
        trainers = _Trainers(holders, ray, timeout)
        shards = range(len(holders))
        last = shards[-1]

        start = np.empty((num_clusters, manifest.dimension), dtype=np.float32)
        for s in np.unique(owner):
            mine = np.flatnonzero(owner == s)
            start[mine] = trainers.get([trainers.call(int(s), "rows",
                                                      start_ids[mine] - offsets[s])])[0]
        trainers.get([trainers.call(s, "begin", start, metric, simd, threads) for s in shards])
        # Every call of an epoch is made before the last epoch is waited for: an actor runs its
        # calls in order, so each shard adds its members once it has assigned them, and the last
        # shard makes the centroids where its sums are. Per epoch the data cross between nodes
        # twice: the centroids from the last shard, the sums from shard to shard.
        centroids: Any = trainers.put(start)
        last_epoch: Optional[List[Tuple[int, Any]]] = None
        for _ in range(epochs):
            assigned = [trainers.call(s, "assign", centroids) for s in shards]
            summed: List[Tuple[int, Any]] = []
            value: Any = None
            for s in shards:  # in shard order: each shard adds its members after the last's
                summed.append(trainers.call(s, "accumulate", value))
                value = summed[-1][1]
            update = trainers.call(last, "update", centroids, value)
            centroids = update[1]
            if last_epoch is not None:
                trainers.wait(last_epoch)
                if progress:
                    progress(1)
            last_epoch = [*summed, update]
            trainers.get(assigned)
        # writable, whatever store it came from
        centroids = np.array(trainers.get([(last, centroids)])[0])
        if last_epoch is not None and progress:
            progress(1)
        parts = trainers.get([trainers.call(s, "lists", num_clusters) for s in shards])
        lists = [np.concatenate([p[c] + off for p, off in zip(parts, offsets[:-1])])
                 .astype(np.int32) for c in range(num_clusters)]
        return Training(centroids, lists, manifest.count)
    finally:
        if distributed and ray is not None:
            for h in holders:
                ray.kill(h)
            if started:
                ray.shutdown()


@dataclasses.dataclass
class Filed:
    """One shard's filing: its new manifest entry, and the process that did it (pid, peak
    resident kB, seconds in all, assigning and rewriting in cluster order)."""
    shard: Shard
    pid: int
    peak_kb: int
    seconds: float
    assign_seconds: float
    rewrite_seconds: float


def check_training(num_clusters: Any, epochs: Any, metric: str) -> Tuple[int, int]:
    """The cluster and epoch counts as ints, checked before any work: a count below 1 clusters
    or 0 epochs, or a metric other than "eucl" and "cos", is a one-line ValueError (what is no
    integer, the TypeError of operator.index)."""
    clusters, rounds = operator.index(num_clusters), operator.index(epochs)
    if clusters < 1:
        raise ValueError(f"Clusters must be at least 1, not {clusters}.")
    if rounds < 0:
        raise ValueError(f"Epochs must be at least 0, not {rounds}.")
    check_metric(metric)
    return clusters, rounds


def check_seed(seed: Any) -> int:
    """seed as an int in [0, 2**32), the range of K-Means's generator, else a one-line
    ValueError (what is no integer, the TypeError of operator.index)."""
    value = operator.index(seed)
    if not 0 <= value < 2**32:
        raise ValueError(f"Seed must be an integer in [0, 2**32), not {value}.")
    return value


def index_name(s: int, generation: str) -> str:
    """The id-ordered index file of shard s written by the training of that generation: a name
    of its own, so that a training never replaces a file the current manifest names."""
    return f"{shard_name(s)}.{generation}.ivf"


def file_shard(directory: str, s: int, shard: Shard, centroids: np.ndarray, metric: str,
               simd: bool, cluster_order: bool, lists: Optional[Sequence[np.ndarray]] = None,
               threads: Optional[int] = None, progress: Optional[Progress] = None,
               generation: str = "0") -> Filed:
    """Writes shard s's index: its part of every list (given, local ids, or found by assigning
    its vectors to the centroids a block at a time), as index_name(s, generation), or with the
    vectors rewritten in cluster order. Reads only the shard's own files."""
    start = time.perf_counter()
    records = shard_records(directory, shard) if lists is None else None
    t = time.perf_counter()
    if lists is None:
        assert records is not None
        assignment = nearest_centroids(centroids, records[:, 1:], metric, simd, progress,
                                       threads)
        lists = lists_of(assignment, len(centroids))
    assigned = time.perf_counter()
    if cluster_order:
        filed = write_cluster_ordered(directory, shard, centroids, lists, records)
    else:
        out = write_ivf(os.path.join(directory, index_name(s, generation)), centroids, lists)
        filed = dataclasses.replace(shard, index=FileEntry.written(out), ids=None, codes=None)
    if progress and records is None:  # lists given: the shard's vectors are filed at once
        progress(shard.count)
    end = time.perf_counter()
    return Filed(filed, os.getpid(), _peak_kb(), end - start, assigned - t, end - assigned)


def lists_of(assignment: np.ndarray, num_clusters: int) -> List[np.ndarray]:
    """Each cluster's ids in ascending order, from every id's cluster."""
    order = np.argsort(assignment, kind="stable")
    bounds = np.searchsorted(assignment[order], np.arange(num_clusters + 1))
    return [order[bounds[c]:bounds[c + 1]].astype(np.int32) for c in range(num_clusters)]


def file_shards(manifest: Manifest, training: Training, metric: str = "eucl", simd: bool = True,
                cluster_order: bool = False, on_ray: bool = False,
                address: Optional[str] = None, threads: Optional[int] = None,
                progress: Optional[Progress] = None,
                task_options: Optional[Dict[str, Any]] = None,
                timeout: Optional[float] = None) -> List[Filed]:
    """Files every shard: here, one after another on threads workers each, or with on_ray (or an
    address) as one Ray task per shard, in parallel on the cluster's nodes (the shard folder at
    the same path on each), each on the whole CPUs it reserves (see run_jobs). progress
    receives filed vector counts. TimeoutError when
    the tasks have not finished within timeout seconds (None: no limit). New files get names no
    file in the folder has; a failure removes every file the run wrote."""
    check_metric(metric)
    generation = new_generation(manifest.directory)
    outputs = [ordered_names(shard) if cluster_order else [index_name(s, generation)]
               for s, shard in enumerate(manifest.shards)]
    with removed_on_failure(manifest, [name for names in outputs for name in names]):
        return _file_shards(manifest, training, metric, simd, cluster_order, on_ray, address,
                            threads, progress, task_options, timeout, generation)


def _file_shards(manifest: Manifest, training: Training, metric: str, simd: bool,
                 cluster_order: bool, on_ray: bool, address: Optional[str],
                 threads: Optional[int], progress: Optional[Progress],
                 task_options: Optional[Dict[str, Any]], timeout: Optional[float],
                 generation: str) -> List[Filed]:
    jobs = []
    for s, shard in enumerate(manifest.shards):
        local = None
        if training.lists is not None:  # cut the whole index's lists by the shard's id range
            local = []
            for ids in training.lists:
                lo, hi = np.searchsorted(ids, [shard.offset, shard.offset + shard.count])
                local.append(ids[lo:hi] - shard.offset)
        jobs.append((manifest.directory, s, shard, training.centroids, metric, simd,
                     cluster_order, local))
    return run_jobs(file_shard, jobs, dict(generation=generation), on_ray, address, threads,
                    progress, [shard.count for shard in manifest.shards], task_options, timeout,
                    "Filing")


def run_jobs(fn: Callable[..., Any], jobs: Sequence[tuple], kwargs: Dict[str, Any],
             on_ray: bool, address: Optional[str], threads: Optional[int],
             progress: Optional[Progress], counts: Sequence[int],
             task_options: Optional[Dict[str, Any]], timeout: Optional[float],
             what: str) -> List[Any]:
    """fn(*job, threads=..., **kwargs) for every job, results in job order: here, one after
    another on threads workers each (progress passed in), or with on_ray (or an address) as one
    Ray task per job, in parallel, each on the whole CPUs it reserves (task_options: Ray's task
    options; num_cpus by default an even share of the cluster's CPUs, at least 1), progress
    told job j's count as it ends. The first failure is raised as the task raised it; the
    others are cancelled and waited for (bounded) before the caller cleans up."""
    if not (on_ray or address):
        return [fn(*job, threads=threads, progress=progress, **kwargs) for job in jobs]

    from quorant_cluster.client import connect

    started = connect(address)
    ray = import_ray()
    # An even share of the cluster's CPUs, but never more than one node has (it would wait).
    nodes = [n["Resources"].get("CPU", 0) for n in ray.nodes() if n.get("Alive")] or [1]
    share = int(min(sum(nodes) // max(1, len(jobs)), max(nodes)))
    options: Dict[str, Any] = dict(num_cpus=max(1, share), scheduling_strategy="SPREAD",
                                   max_retries=0)
    options.update(task_options or {})
    task_threads = max(1, int(options["num_cpus"] or 1))
    deadline = None if timeout is None else time.monotonic() + timeout
    pending: Dict[Any, int] = {}
    try:
        task = ray.remote(fn).options(**options)
        pending = {task.remote(*job, threads=task_threads, **kwargs): j
                   for j, job in enumerate(jobs)}
        done: List[Any] = [None] * len(jobs)
        while pending:
            left = None if deadline is None else max(0.0, deadline - time.monotonic())
            ready, _ = ray.wait(list(pending), num_returns=1, timeout=left)
            if not ready:
                raise TimeoutError(f"{what} did not finish within {timeout} s; shards "
                                   f"{sorted(pending.values())} were still running.")
            j = pending.pop(ready[0])
            try:
                done[j] = ray.get(ready[0])
            except ray.exceptions.RayError as e:
                cause = getattr(e, "cause", None)
                if isinstance(cause, Exception):
                    raise cause.with_traceback(None) from None
                raise RuntimeError(f"{what} shard {j} failed: {one_line(e)}") from None
            if progress:
                progress(counts[j])
        return done
    finally:
        for ref in pending:
            ray.cancel(ref, force=True)
        if pending:  # gone before the caller removes what they wrote (bounded: best effort)
            ray.wait(list(pending), num_returns=len(pending), timeout=_CANCEL_WAIT)
        if started:
            ray.shutdown()


def train_shards(manifest_path: str, num_clusters: int, epochs: int = 10, metric: str = "eucl",
                 simd: bool = True, sample: Optional[int] = None, seed: int = 0,
                 source: Optional[str] = None, progress: Optional[Progress] = None,
                 cluster_order: bool = False, on_ray: bool = False,
                 address: Optional[str] = None, threads: Optional[int] = None,
                 epoch_progress: Optional[Progress] = None, layout: str = "ids",
                 codes: Optional[str] = None, codes_sub_dim: int = 0,
                 timeout: Optional[float] = None) -> Manifest:
    """Trains one index and writes every shard's index file, then records them in the manifest.
    Without sample, K-Means runs over the whole mapped source file on every core of this
    process, or with on_ray or an address across the nodes that hold the shards
    (train_across_shards), and its lists are cut by id range: the same index either way. With
    sample, K-Means sees that many vectors drawn from the shards and every vector is then filed
    by nearest_centroids where its shard is (see file_shards). seed seeds the sample's draw,
    K-Means's start (build_index's pick) and the codes, on every path. Either
    way the shards' lists together are one index's lists over all vectors with those centroids.
    With cluster_order each shard's vectors are rewritten list by list beside an id map, and the
    id-ordered shard files are removed once the manifest names the new ones. A failure at any
    step leaves the old manifest current and every file it names as it was. progress receives
    filed vector counts, epoch_progress 1 after each K-Means epoch. With layout "lists" the
    shards are rewritten as shards of whole lists instead (see lists.py), in cluster order
    whatever cluster_order says, as many as there were. With codes (a quorant_batch.encode
    family), every shard's lists are also encoded from its new files (codes_sub_dim, seed) into
    a .codes file the manifest names (see codes.py). On Ray, timeout bounds each wait of
    K-Means across the shards, and the filing and the encoding each as a whole (None: no
    limit): TimeoutError past it."""
    num_clusters, epochs = check_training(num_clusters, epochs, metric)
    seed = check_seed(seed)
    timeout = None if timeout is None else check_timeout(timeout)
    check_layout(layout)
    info = None if codes is None else check_codes(codes, codes_sub_dim, seed)
    manifest = Manifest.load(manifest_path)
    if manifest.cluster_ordered:
        raise ShardFileError(f"The shards in {manifest.directory} are in cluster order; train "
                             f"a fresh split of the source instead.")
    with folder_lock(manifest.directory):
        if sample is None and (on_ray or address):
            training = train_across_shards(manifest, num_clusters, epochs, metric, simd, seed,
                                           on_ray, address, progress=epoch_progress,
                                           timeout=timeout)
        else:
            training = train_centroids(manifest, num_clusters, epochs, metric, simd, sample,
                                       seed, source, epoch_progress)
        if layout == "lists":
            shards = file_list_shards(manifest, training, metric, simd, on_ray, address,
                                      threads, progress, timeout=timeout)
        else:
            shards = [f.shard for f in file_shards(manifest, training, metric, simd,
                                                   cluster_order, on_ray, address, threads,
                                                   progress, timeout=timeout)]
        old = (manifest.index, manifest.layout, manifest.codes)
        manifest.index = IndexInfo(clusters=num_clusters, epochs=epochs, metric=metric,
                                   simd=simd, trained_on=training.trained_on)
        manifest.layout = layout
        manifest.codes = info
        try:
            if info is not None:
                with removed_on_failure(manifest, [f.name for s in shards for f in s.files()]):
                    shards = encoded(manifest, shards, info, on_ray, address, threads,
                                     timeout=timeout)
            return replace_shards(manifest, manifest_path, shards, keep=False)
        except BaseException:
            manifest.index, manifest.layout, manifest.codes = old
            raise


def joined_index(manifest: Manifest) -> IvfIndex:
    """The shards' lists joined back into global ids, list order kept: the one index over all
    vectors that a sharded search answers like."""
    if not manifest.trained:
        raise ShardFileError(f"The shards in {manifest.directory} are not trained.")
    lists: List[List[np.ndarray]] = []
    centroids = None
    for s in manifest.shards:
        assert s.index is not None
        part = read_ivf(s.index.verify(manifest.directory))
        gids = np.fromfile(s.ids.verify(manifest.directory), dtype="<i8") if s.ids else None
        if s.lists is not None:  # whole lists: their centroids and ids go to their places
            if centroids is None:
                centroids = np.empty((manifest.index.clusters, manifest.dimension), np.float32)
                lists = [[] for _ in range(manifest.index.clusters)]
            centroids[s.lists] = part.centroids
        else:
            centroids = part.centroids
        for c, ids in zip(s.lists or range(len(part.lists)), part.lists):
            if c == len(lists):
                lists.append([])
            lists[c].append((gids[ids] if gids is not None else ids + s.offset).astype(np.int32))
    assert centroids is not None
    return IvfIndex(centroids, [np.concatenate(parts) for parts in lists])


def shard_vectors(manifest: Manifest, s: int) -> np.ndarray:
    """Shard s's vectors as a read-only (count, d) map, once its file matches the manifest."""
    return shard_records(manifest.directory, manifest.shards[s])[:, 1:]


def _peak_kb() -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0
