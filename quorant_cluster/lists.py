"""Shards of whole lists: every inverted list on one shard, balanced by the lists' sizes, each
shard in cluster order with its lists' centroids in ascending list order. The client ranks all
the centroids once per query, exactly as one index ranks them, and sends the query only to the
shards that hold its probed lists, naming them; a shard probing its own nearest m centroids
then probes exactly the m probed lists it holds, since its centroids keep the global order."""
from __future__ import annotations

import heapq
import os
from typing import Any, Dict, List, Optional, Sequence, Tuple

import numpy as np

import quorant
import quorant_batch
from quorant_cluster.files import IDS_DTYPE, ReplacingFile, write_ivf
from quorant_cluster.manifest import LAYOUTS, FileEntry, Manifest, Shard
from quorant_cluster.order import (JoinedRecords, consecutive_lists, removed_on_failure,
                                   shard_records, write_gathered)
from quorant_cluster.serve import MISSING_ID, merge_batches
from quorant_cluster.split import new_generation, shard_name
from quorant_cluster.util import Progress, check_metric, one_line

def check_layout(layout: Any) -> str:
    """layout when it is one of LAYOUTS, else ValueError naming the choices (one line)."""
    if not isinstance(layout, str) or layout not in LAYOUTS:
        raise ValueError(f'Layout must be "ids" or "lists", not {layout!r}.')
    return layout


def balance_lists(sizes: Sequence[int], num_shards: int) -> List[List[int]]:
    """Each shard's lists, ascending: the largest list first goes to the shard holding the
    fewest vectors so far (the lowest-numbered among equals). ValueError, before anything is
    written, when a shard would hold no vector."""
    heap = [(0, s) for s in range(num_shards)]
    owned: List[List[int]] = [[] for _ in range(num_shards)]
    for c in sorted(range(len(sizes)), key=lambda c: (-int(sizes[c]), c)):
        held, s = heapq.heappop(heap)
        owned[s].append(c)
        heapq.heappush(heap, (held + int(sizes[c]), s))
    for s, lists in enumerate(owned):
        if not sum(int(sizes[c]) for c in lists):
            raise ValueError(f"Cannot spread {len(sizes)} lists of {sum(map(int, sizes))} "
                             f"vectors over {num_shards} shards: shard {s} would hold none.")
    return [sorted(lists) for lists in owned]


def assign_shard(directory: str, shard: Shard, centroids: np.ndarray, metric: str, simd: bool,
                 threads: Optional[int] = None, progress: Optional[Progress] = None) -> np.ndarray:
    """The cluster of every vector of an id-range shard (see train.nearest_centroids)."""
    from quorant_cluster.train import nearest_centroids

    return nearest_centroids(centroids, shard_records(directory, shard)[:, 1:], metric, simd,
                             progress, threads)


def list_shard_names(s: int, generation: str) -> List[str]:
    """The .fvecs, .ids and .ivf of list shard s written by the filing of that generation."""
    return [f"{shard_name(s)}.{generation}{ext}" for ext in (".fvecs", ".ids", ".ivf")]


def write_list_shard(directory: str, s: int, sources: Sequence[Shard], centroids: np.ndarray,
                     lists: Sequence[np.ndarray], owned: Sequence[int], generation: str,
                     threads: Optional[int] = None,
                     progress: Optional[Progress] = None) -> Shard:
    """Writes list shard s from the id-range shards' files (checked against their entries):
    the vectors of its lists (owned, ascending; lists: their global ids, ascending), list by
    list, an id map, and an .ivf of their centroids over consecutive positions. Returns its
    manifest entry; offset is filled in by the caller."""
    del threads  # gathering is bound by memory and disk, not by cores
    records = JoinedRecords([(src.offset, shard_records(directory, src)) for src in sources])
    gids = np.concatenate([np.asarray(ids, dtype=np.int64) for ids in lists]) if lists \
        else np.empty(0, dtype=np.int64)
    vectors_name, ids_name, index_name = list_shard_names(s, generation)
    with ReplacingFile(os.path.join(directory, vectors_name)) as vectors:
        write_gathered(vectors, records, gids, progress)
    with ReplacingFile(os.path.join(directory, ids_name)) as ids:
        ids.write(gids.astype(IDS_DTYPE))
    index = write_ivf(os.path.join(directory, index_name), centroids, consecutive_lists(lists))
    return Shard(0, len(gids), FileEntry.written(vectors), FileEntry.written(index),
                 FileEntry.written(ids), list(map(int, owned)))


def file_list_shards(manifest: Manifest, training: Any, metric: str = "eucl",
                     simd: bool = True, on_ray: bool = False, address: Optional[str] = None,
                     threads: Optional[int] = None, progress: Optional[Progress] = None,
                     task_options: Optional[Dict[str, Any]] = None,
                     timeout: Optional[float] = None) -> List[Shard]:
    """Files the id-range shards of a manifest into as many shards of whole lists: every
    vector's list (training's lists, or assigned where each shard is), the lists balanced over
    the shards by size, then each list shard written (here or as Ray tasks, see run_jobs).
    Returns the new entries in order; a failure removes every file the run wrote."""
    from quorant_cluster.train import lists_of, run_jobs

    check_metric(metric)
    shards = manifest.shards
    lists = training.lists
    if lists is None:
        jobs = [(manifest.directory, shard, training.centroids, metric, simd) for shard in shards]
        parts = run_jobs(assign_shard, jobs, {}, on_ray, address, threads, None,
                         [0] * len(jobs), task_options, timeout, "Assigning")
        lists = lists_of(np.concatenate(parts), len(training.centroids))
    owned = balance_lists([len(ids) for ids in lists], len(shards))
    generation = new_generation(manifest.directory)
    names = [name for s in range(len(shards)) for name in list_shard_names(s, generation)]
    with removed_on_failure(manifest, names):
        jobs = [(manifest.directory, s, shards, training.centroids[mine], [lists[c] for c in mine],
                 mine, generation) for s, mine in enumerate(owned)]
        written = run_jobs(write_list_shard, jobs, {}, on_ray, address, threads, progress,
                           [sum(len(lists[c]) for c in mine) for mine in owned], task_options,
                           timeout, "Filing")
        offset, entries = 0, []
        for shard in written:
            entries.append(Shard(offset, shard.count, shard.vectors, shard.index, shard.ids,
                                 shard.lists))
            offset += shard.count
        return entries


class ListRouter:
    """Every list's centroid and owner shard, for ranking queries as one index ranks its
    clusters (an exhaustive search of the centroids: the same kernel, operand order and entry
    order) and naming each query's probed lists to the shards that hold them."""

    def __init__(self, parts: Sequence[Tuple[Sequence[int], np.ndarray]], simd: bool) -> None:
        clusters = sum(len(lists) for lists, _ in parts)
        self.owner = np.empty(clusters, dtype=np.int64)
        centroids = None
        for s, (lists, shard_centroids) in enumerate(parts):
            if centroids is None:
                centroids = np.empty((clusters, shard_centroids.shape[1]), dtype=np.float32)
            self.owner[list(lists)] = s
            centroids[list(lists)] = shard_centroids
        with quorant_batch.status_silenced():
            self.index = quorant.VectorIndex()
            self.index.set_simd(simd)
        if centroids is not None:
            quorant_batch.add(self.index, centroids)
        self.num_shards = len(parts)

    def route(self, query: Any, nprobe: int, metric: str) -> Dict[int, List[int]]:
        """The probed lists of one query by shard, nearest first. Refuses a query as one index
        does."""
        try:
            ranked = self.index.search(query, nprobe, 1, metric)
        except TypeError as e:  # the module's conversion message spans lines
            raise TypeError(one_line(e, limit=2000)) from None
        routed: Dict[int, List[int]] = {}
        for c, _ in ranked:
            routed.setdefault(int(self.owner[c]), []).append(c)
        return routed

    def route_batch(self, queries: np.ndarray, nprobe: int, metric: str,
                    threads: Optional[int] = None) -> Dict[int, Tuple[np.ndarray, np.ndarray]]:
        """Per shard with work: the rows routed to it and how many of each row's probed lists
        it holds."""
        probed, _ = quorant_batch.search(self.index, queries, nprobe, 1, metric,
                                         threads=threads)
        owners = np.where(probed == MISSING_ID, -1, self.owner[np.maximum(probed, 0)])
        routed = {}
        for s in range(self.num_shards):
            counts = (owners == s).sum(axis=1)
            rows = np.flatnonzero(counts)
            if rows.size:
                routed[s] = (rows, counts[rows].astype(np.int32))
        return routed


def merge_routed(n: int, width: int, answers: Dict[int, Tuple[np.ndarray, np.ndarray,
                                                                np.ndarray]]
                 ) -> Tuple[np.ndarray, np.ndarray]:
    """One (n, width) answer from each shard's (rows, ids, distances), merged by (distance,
    global id) as the id layout's shards are; a row no shard answered is all padding."""
    parts = []
    for rows, ids, dists in answers.values():
        full_ids = np.full((n, ids.shape[1]), MISSING_ID, dtype=np.int64)
        full_dists = np.full((n, ids.shape[1]), np.inf, dtype=np.float32)
        full_ids[rows], full_dists[rows] = ids, dists
        parts.append((full_ids, full_dists))
    if not parts:
        return np.full((n, width), MISSING_ID, dtype=np.int64), \
            np.full((n, width), np.inf, dtype=np.float32)
    parts.append((np.full((n, width), MISSING_ID, dtype=np.int64),
                  np.full((n, width), np.inf, dtype=np.float32)))  # pads a short answer
    return merge_batches(parts, width)
