"""One shard served by one Ray actor or in the calling process: the server maps its shard's
.fvecs file and loads its .ivf (and, in cluster order, its id map), so a restarted actor rebuilds
itself from the files alone. Also the merge of the shards' answers into one index's."""
from __future__ import annotations

import math
import operator
import os
import pickle
import sys
import time
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple

import numpy as np

import quorant
import quorant_batch
from quorant_cluster.files import IVF_DIMENSION_AT
from quorant_cluster.manifest import Shard
from quorant_cluster.order import IdMap

# What a compiled graph may run on a shard: the queries, never the lifetime calls.
COMPILED_METHODS = frozenset({"search", "search_batch", "search_probed", "search_batch_probed",
                              "search_codes", "search_codes_batch", "search_codes_probed",
                              "search_codes_batch_probed"})
# Padding of a batch answer row that has fewer than k entries.
MISSING_ID = -1
# Rows of a batch answered between two checks for cancellation: a batch the client abandoned
# holds its actor for at most one block longer.
CANCEL_CHECK_ROWS = 256


def one_line_exception(e: BaseException) -> BaseException:
    """e, or an exception of its type whose message is on one line when its own spans lines
    (the module's argument conversion errors do), without a traceback."""
    if "\n" in str(e):
        try:
            return type(e)(" ".join(str(e).split()))
        except Exception:
            pass
    return e.with_traceback(None)


class CallCancelled(Exception):
    """The client abandoned this call (its timeout passed); nobody reads the answer."""


def _cancelled() -> bool:
    """Whether the caller cancelled the running actor call; False outside a Ray actor."""
    if "ray" not in sys.modules:  # served in-process: importing Ray would only cost time
        return False
    try:
        import ray

        return ray.get_runtime_context().is_canceled()
    except Exception:  # not in a Ray worker: nothing can cancel the call
        return False


def answer_width(k: int, available: int) -> int:
    """Columns of a batch answer: k, but never more than there are vectors to return. k must
    be an integer (a float is refused, as by search)."""
    return min(max(operator.index(k), 0), available)


def mapped_file_kb(path: str) -> Tuple[int, int]:
    """Resident kB of this process's mappings of path, and how many of them are mapped as huge
    pages (a scattered read then costs fewer address-translation misses)."""
    rss = huge = 0
    in_file = False
    real = os.path.realpath(path)
    with open("/proc/self/smaps") as f:
        for line in f:
            head = line.split(maxsplit=5)
            if "-" in head[0] and len(head) >= 5 and not head[0].endswith(":"):
                in_file = len(head) == 6 and head[5].strip() == real
            elif in_file and head[0] == "Rss:":
                rss += int(head[1])
            elif in_file and head[0] == "FilePmdMapped:":
                huge += int(head[1])
    return rss, huge


class ShardServer:
    """Answers for the global ids [shard.offset, shard.offset + shard.count). A file that is
    missing or does not match the manifest does not kill the actor (a restart could never mend
    it): every call then raises that one-line error, naming the file."""

    def __init__(self, directory: str, shard: Shard, simd: bool,
                 threads: Optional[int] = None) -> None:
        self.offset = shard.offset
        self.count = shard.count
        self.lists = shard.lists
        self.threads = threads  # workers of a batch; None: every CPU this process may use
        self.error: Optional[Exception] = None
        self.ids: Optional[IdMap] = None
        self.graph: Optional[quorant_batch.Graph] = None  # made by build_graph
        self.codes: Optional[quorant_batch.Codes] = None
        self.index = quorant.VectorIndex()
        self.vectors_path = os.path.join(directory, shard.vectors.name)
        self.codes_path = os.path.join(directory, shard.codes.name) if shard.codes else None
        try:
            self.index.set_simd(simd)
            # Mapped and loaded through the descriptors that are then hashed: a file renamed over
            # a shard's during the check is neither served nor taken for the checked one.
            with shard.vectors.verified(directory, shard.dimension) as vectors:
                self.index.load_fvecs(vectors)
            if shard.index:
                with shard.index.verified(directory, shard.dimension, IVF_DIMENSION_AT) as index:
                    self.index.load_index(index)
            if shard.ids:
                self.ids = IdMap(directory, shard)
            if shard.codes:
                with shard.codes.verified(directory) as codes:
                    self.codes = quorant_batch.load_codes(codes)
        except Exception as e:  # kept and raised by every call
            self.error = e

    def _ready(self) -> quorant.VectorIndex:
        if self.error is not None:
            raise self.error
        return self.index

    def ping(self) -> None:
        self._ready()

    def search(self, query: Any, k: int, nprobe: int, metric: str) -> List[Tuple[int, float]]:
        """This shard's top k with global ids, nearest first, as the module orders them."""
        found = self._ready().search(query, k, nprobe, metric)
        if self.ids is not None:
            return [(int(self.ids.global_ids[i]), d) for i, d in found]
        return [(self.offset + i, d) for i, d in found]

    def search_pickled(self, call: bytes) -> bytes:
        """search(*call) with its arguments and its answer pickled into one bytes object each:
        Ray passes bytes through as they are, which for one small query costs less than its
        serialization of each argument and of the list of pairs."""
        return pickle.dumps(self.search(*pickle.loads(call)), protocol=pickle.HIGHEST_PROTOCOL)

    def search_batch(self, queries: np.ndarray, k: int, nprobe: int,
                     metric: str) -> Tuple[np.ndarray, np.ndarray]:
        """Per query row this shard's top k, in native calls of a block of rows each on the
        server's threads (a cancelled call stops between blocks): global ids (MISSING_ID past
        the end of a short answer) and float32 distances (+inf there)."""
        index = self._ready()
        return self._in_blocks(len(queries), lambda a, b: quorant_batch.search(
            index, queries[a:b], k, nprobe, metric, threads=self.threads))

    def _in_blocks(self, rows: int,
                   answer: Callable[[int, int], Tuple[np.ndarray, np.ndarray]]
                   ) -> Tuple[np.ndarray, np.ndarray]:
        """answer(start, stop) of rows [0, rows) a block at a time, checking for cancellation
        between blocks; the ids made global."""
        block = CANCEL_CHECK_ROWS * (self.threads or quorant_batch.cpu_count())
        parts = []
        for start in range(0, max(rows, 1), block):
            if start and _cancelled():
                raise CallCancelled()
            parts.append(answer(start, min(rows, start + block)))
        ids = np.concatenate([p[0] for p in parts])
        dists = np.concatenate([p[1] for p in parts])
        return self._global(ids), dists

    # -- compact codes: probed lists scanned as codes, the pooled candidates rescored exactly --

    def _codes(self) -> quorant_batch.Codes:
        self._ready()
        if self.codes is None:
            raise RuntimeError("The shards have no codes.")
        return self.codes

    def _local_filter(self, part: Optional[np.ndarray]) -> Optional[np.ndarray]:
        """This shard's filter by stored position, from its part of a filter over global ids
        (see ShardFront._filter_parts): its own id range's entries, or with an id map the
        whole mask, read at its global ids."""
        if part is None or self.ids is None:
            return part
        return part[self.ids.global_ids]

    def search_codes(self, query: Any, k: int, nprobe: int, rerank: Optional[int],
                     filter: Optional[np.ndarray] = None) -> List[Tuple[int, float]]:
        """This shard's quorant_batch.search_codes answer with global ids, nearest first; filter
        is this shard's part of a filter over global ids."""
        codes = self._codes()
        found = quorant_batch.search_codes(self.index, codes, query, k, nprobe, rerank,
                                           self._local_filter(filter))
        if self.ids is not None:
            return [(int(self.ids.global_ids[i]), d) for i, d in found]
        return [(self.offset + i, d) for i, d in found]

    def search_codes_batch(self, queries: np.ndarray, k: int, nprobe: int,
                           rerank: Optional[int], filter: Optional[np.ndarray] = None
                           ) -> Tuple[np.ndarray, np.ndarray]:
        """search_codes of every row, shaped as search_batch answers."""
        codes = self._codes()
        mask = self._local_filter(filter)
        return self._in_blocks(len(queries), lambda a, b: quorant_batch.search_codes(
            self.index, codes, queries[a:b], k, nprobe, rerank, mask, threads=self.threads))

    def search_codes_probed(self, query: Any, k: int, lists: Sequence[int],
                            rerank: Optional[int], filter: Optional[np.ndarray] = None
                            ) -> List[Tuple[int, float]]:
        """search_codes() over the named lists (see search_probed)."""
        return self.search_codes(query, k, len(lists), rerank, filter)

    def search_codes_batch_probed(self, queries: np.ndarray, rows: np.ndarray,
                                  counts: np.ndarray, k: int, rerank: Optional[int],
                                  filter: Optional[np.ndarray] = None
                                  ) -> Tuple[np.ndarray, np.ndarray, np.ndarray]:
        """search_codes_batch() of queries[rows] (see search_batch_probed), in one pass."""
        codes = self._codes()
        mine = queries[rows]
        mask = self._local_filter(filter)
        ids, dists = self._in_blocks(len(rows), lambda a, b: quorant_batch.search_codes_probed(
            self.index, codes, mine[a:b], counts[a:b], k, rerank, mask, threads=self.threads))
        return rows, ids, dists

    def run_compiled(self, call: Optional[bytes]) -> Optional[bytes]:
        """One of COMPILED_METHODS as a compiled graph runs it: call is the pickled (method,
        arguments), or None when this shard has no part in the run. The answer, or the
        exception raised, comes back pickled as (True, answer) or (False, exception), so that a
        refused query never breaks the graph."""
        if call is None:
            return None
        try:
            method, args = pickle.loads(call)
            if method not in COMPILED_METHODS:
                raise ValueError(f"{method!r} is not run by a compiled graph")
            answer: Tuple[bool, Any] = (True, getattr(self, method)(*args))
        except Exception as e:
            answer = (False, one_line_exception(e))
        return pickle.dumps(answer, protocol=pickle.HIGHEST_PROTOCOL)

    # -- the lists layout: the client names the probed lists this shard holds ------------

    def centroids(self) -> Tuple[List[int], np.ndarray]:
        """The global lists this shard holds and their centroids, in that order."""
        return self.lists, quorant_batch.centroids(self._ready())

    def search_probed(self, query: Any, k: int, lists: Sequence[int],
                      metric: str) -> List[Tuple[int, float]]:
        """search() over the named lists, the probed lists this shard holds: its own nearest
        len(lists) centroids are those lists, since its centroids keep the global order."""
        return self.search(query, k, len(lists), metric)

    def search_probed_pickled(self, call: bytes) -> bytes:
        """search_probed(*call), pickled both ways (see search_pickled)."""
        return pickle.dumps(self.search_probed(*pickle.loads(call)),
                            protocol=pickle.HIGHEST_PROTOCOL)

    def search_batch_probed(self, queries: np.ndarray, rows: np.ndarray, counts: np.ndarray,
                            k: int, metric: str) -> Tuple[np.ndarray, np.ndarray, np.ndarray]:
        """search_batch() of queries[rows], row r probing the counts[r] lists of this shard
        that the client ranked among its probed ones: rows, global ids and distances, all rows
        in one pass of the batch module, so that each list is read once per block for every row
        that probes it."""
        index = self._ready()
        mine = queries[rows]
        ids, dists = self._in_blocks(len(rows), lambda a, b: quorant_batch.search_probed(
            index, mine[a:b], counts[a:b], k, metric, threads=self.threads))
        return rows, ids, dists

    def get_global(self, global_id: int) -> Optional[List[float]]:
        """Vector global_id when this shard holds it (the lists layout), else None."""
        assert self.ids is not None
        position = self.ids.position_of(global_id)
        return None if position is None else self._ready().get_vector(position)

    def build_graph(self, degree: int, ef_construction: int, metric: str, seed: int,
                    bits: int) -> None:
        """A proximity graph over this shard's vectors (quorant_batch.Graph.build's
        parameters), replacing any earlier one once it is built. It lives in memory only: an
        actor that restarts has none until it is built again."""
        graph = quorant_batch.Graph(self._ready())
        graph.build(degree, ef_construction, metric, seed, bits, threads=self.threads)
        self.graph = graph

    def _graph(self) -> quorant_batch.Graph:
        self._ready()
        if self.graph is None:
            raise RuntimeError("The graph is not built.")
        return self.graph

    def _global(self, ids: np.ndarray) -> np.ndarray:
        if self.ids is not None:
            return self.ids.to_global(ids, MISSING_ID)
        return ids + np.where(ids == MISSING_ID, 0, self.offset)

    def search_graph(self, query: Any, k: int, ef: int,
                     rerank: Optional[int]) -> List[Tuple[int, float]]:
        """This shard's graph answer with global ids, nearest first."""
        ids, dists = self._graph().search(np.asarray(query, dtype=np.float32), k, ef, rerank,
                                          threads=1)
        return list(zip(self._global(ids).tolist(), dists.tolist()))

    def search_graph_batch(self, queries: np.ndarray, k: int, ef: int,
                           rerank: Optional[int]) -> Tuple[np.ndarray, np.ndarray]:
        """Per query row this shard's graph answer: global ids (MISSING_ID past the end of a
        short answer) and float32 distances (+inf there)."""
        ids, dists = self._graph().search(queries, k, ef, rerank, threads=self.threads)
        return self._global(ids), dists

    def get_vector(self, local_id: Any) -> List[float]:
        """Vector offset + local_id. In cluster order an id of the shard is looked up at its
        position; anything else goes to the module unchanged, to be refused as one index
        refuses it."""
        index = self._ready()
        if self.ids is not None and self.lists is None:
            try:
                i = operator.index(local_id)
            except TypeError:
                i = -1
            if 0 <= i < self.count:
                local_id = int(self.ids.position[i])
        return index.get_vector(local_id)

    def process_info(self) -> Dict[str, Any]:
        """The serving process: its pid, node, CPU seconds used and resident memory in kB, split
        as the kernel counts it (file-backed pages of the mapped shard are shared through the
        page cache), the shard mapping's resident and huge-page kB, and its session id (with
        the kernel's autogroup scheduling, CPU is shared per session first)."""
        import ray

        info: Dict[str, Any] = {"pid": os.getpid(),
                                "node_id": ray.get_runtime_context().get_node_id(),
                                "cpu_seconds": time.process_time()}
        with open("/proc/self/status") as f:
            for line in f:
                key, _, value = line.partition(":")
                if key in ("VmRSS", "VmHWM", "RssAnon", "RssFile", "RssShmem"):
                    info[key] = int(value.split()[0])
        info["shard_rss_kb"], info["shard_huge_kb"] = mapped_file_kb(self.vectors_path)
        info["codes_rss_kb"] = mapped_file_kb(self.codes_path)[0] if self.codes_path else 0
        info["session"] = os.getsid(0)
        return info


def _entry_key(dist: float, gid: int) -> Tuple[bool, float, int]:
    # NaN orders after every number and among NaNs by id, as within one index.
    nan = math.isnan(dist)
    return (nan, 0.0 if nan else dist, gid)


def merge_answers(parts: Sequence[List[Tuple[int, float]]], k: int) -> List[Tuple[int, float]]:
    """Merges the shards' (global id, distance) lists by (distance, global id) into up to k
    entries, NaN after every number."""
    if len(parts) == 1 and all(a[1] < b[1] for a, b in zip(parts[0], parts[0][1:])):
        return parts[0][:max(k, 0)]  # one shard, no tie and no NaN: already in that order
    merged = sorted((e for part in parts for e in part), key=lambda e: _entry_key(e[1], e[0]))
    return merged[:max(k, 0)]


def merge_batches(parts: Sequence[Tuple[np.ndarray, np.ndarray]],
                  k: int) -> Tuple[np.ndarray, np.ndarray]:
    """Merges per-shard (ids, distances) rows by (distance, global id), NaN after every number
    and padding after everything."""
    ids = np.concatenate([p[0] for p in parts], axis=1)
    dists = np.concatenate([p[1] for p in parts], axis=1)
    missing = ids == MISSING_ID
    nan = np.isnan(dists) & ~missing
    rank = np.where(missing, 2, np.where(nan, 1, 0))
    plain = np.where(rank == 0, dists, 0.0).astype(np.float32)
    order = np.lexsort((ids, plain, rank), axis=-1)[:, :k]
    return np.take_along_axis(ids, order, 1), np.take_along_axis(dists, order, 1)
