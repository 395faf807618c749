"""The shards of a manifest served in the calling process, without Ray: the same methods and
answers as ShardedIndex, each batch answered by the batch module on every core. One machine with
one cluster-ordered shard is the fast way to serve a large index from Python."""
from __future__ import annotations

import operator
from typing import Any, List, Optional, Sequence, Tuple

import numpy as np

import quorant_batch

from quorant_cluster.front import Calls, ShardFront, query_rows
from quorant_cluster.lists import ListRouter
from quorant_cluster.manifest import Manifest
from quorant_cluster.serve import ShardServer, answer_width, merge_answers, merge_batches
from quorant_cluster.util import check_metric


class InProcessIndex(ShardFront):
    """Opens every shard named by the manifest here (verified, mapped, index loaded) and
    answers like one VectorIndex over all their vectors. threads: workers of a batch (None:
    every CPU this process may run on). A missing or damaged file is refused at once, naming
    it."""

    def __init__(self, manifest_path: str, *, simd: bool = True,
                 threads: Optional[int] = None) -> None:
        self.manifest = Manifest.load(manifest_path)
        self.servers: List[ShardServer] = []
        with quorant_batch.status_silenced():
            for shard in self.manifest.shards:
                server = ShardServer(self.manifest.directory, shard, simd, threads)
                if server.error is not None:
                    raise server.error
                self.servers.append(server)
        self.router: Optional[ListRouter] = None
        if self.manifest.layout == "lists":
            self.router = ListRouter([s.centroids() for s in self.servers], simd)
        self.threads = threads

    def search(self, query: Sequence[float], k: int = 1, nprobe: int = 1,
               metric: str = "eucl") -> List[Tuple[int, float]]:
        """Up to k (global id, distance) pairs, nearest first: one index's answer."""
        check_metric(metric)
        method, calls = self._query_calls("search", query, k, nprobe, metric, (metric,))
        return merge_answers(self._answers(method, calls), k)

    def search_batch(self, queries: np.ndarray, k: int = 1, nprobe: int = 1,
                     metric: str = "eucl") -> Tuple[np.ndarray, np.ndarray]:
        """Row r of the (n, dimension) array answered as search(queries[r], ...): int64 ids and
        float32 distances of shape (n, min(k, num_vectors)), padded with -1 and +inf where an
        answer is shorter."""
        check_metric(metric)
        return self._search_batch("search_batch", queries, k, nprobe, metric, (metric,))

    def search_codes(self, query: Sequence[float], k: int = 1, nprobe: int = 1,
                     rerank: Optional[int] = None, filter: Any = None) -> List[Tuple[int, float]]:
        """Up to k (global id, distance) pairs, nearest first, found on the shards' compact
        codes: ShardedIndex.search_codes's answer (filter too)."""
        return self._search_codes(query, k, nprobe, rerank, filter)

    def _answers(self, method: str, calls: Calls) -> list:
        servers = self._open()
        return [getattr(servers[s], method)(*args) for s, args in calls]

    def _merged(self, parts: Sequence[Tuple[np.ndarray, np.ndarray]],
                width: int) -> Tuple[np.ndarray, np.ndarray]:
        if len(parts) == 1 and self.servers[0].ids is None:
            return parts[0]  # ids follow positions: ties are already in global id order
        # A cluster-ordered shard orders ties by position; the merge orders them by global id.
        return merge_batches(parts, width)

    def build_graphs(self, degree: int = 32, ef_construction: int = 200, metric: str = "eucl",
                     seed: int = 0, bits: int = 4) -> None:
        """Builds a proximity graph (quorant_batch.Graph) over each shard's vectors, one shard
        after another on the index's threads; search_graph and search_graph_batch walk them."""
        check_metric(metric)
        for s in self._open():
            s.build_graph(degree, ef_construction, metric, seed, bits)

    def search_graph(self, query: Sequence[float], k: int = 10, ef: int = 64,
                     rerank: Optional[int] = None) -> List[Tuple[int, float]]:
        """Up to k (global id, distance) pairs, nearest first: every shard's graph answer for
        the query (each distance exact, as search reports it), merged."""
        return merge_answers([s.search_graph(query, k, ef, rerank) for s in self._open()], k)

    def search_graph_batch(self, queries: np.ndarray, k: int = 10, ef: int = 64,
                           rerank: Optional[int] = None) -> Tuple[np.ndarray, np.ndarray]:
        """search_graph for each row, shaped as search_batch answers."""
        queries = query_rows(queries)
        parts = [s.search_graph_batch(queries, k, ef, rerank) for s in self._open()]
        return merge_batches(parts, answer_width(k, self.num_vectors))

    def get_vector(self, global_id: Any) -> List[float]:
        """A copy of vector global_id (any integer, NumPy's included) from the shard that holds
        it; anything else is refused as one index refuses it."""
        servers = self._open()
        try:
            gid = operator.index(global_id)
        except TypeError:
            return servers[0].get_vector(global_id)  # raises the module's TypeError
        if not -2**31 <= gid < 2**31:
            return servers[0].get_vector(global_id)  # refused by the module's conversion
        if self.router is not None:
            if 0 <= gid < self.num_vectors:
                for server in servers:
                    found = server.get_global(gid)
                    if found is not None:
                        return found
            return servers[0].get_vector(gid)  # out of range: refused as one index refuses
        s = self.manifest.shard_of(gid)
        return servers[s].get_vector(gid - self.manifest.shards[s].offset if gid >= 0 else gid)

    def close(self) -> None:
        """Releases the shards' indexes and mappings."""
        self.servers = []

    def __enter__(self) -> "InProcessIndex":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def _open(self) -> List[ShardServer]:
        if not self.servers:
            raise ValueError("The index is closed.")
        return self.servers
