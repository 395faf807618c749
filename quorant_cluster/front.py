"""What ShardedIndex and InProcessIndex share: which shards a query goes to and with what
arguments, and how their answers merge into one index's. Each of them says how it reaches a
shard (a Ray actor, or a server in this process) and how it refuses a call once closed."""
from __future__ import annotations

from typing import Any, Callable, List, Optional, Sequence, Tuple

import numpy as np

from quorant_cluster.lists import ListRouter, merge_routed
from quorant_cluster.manifest import Manifest
from quorant_cluster.serve import answer_width, merge_answers, merge_batches

# (shard, arguments) of each call that one query or one batch makes.
Calls = List[Tuple[int, tuple]]


def query_rows(queries: Any) -> np.ndarray:
    """queries as an array, refused unless it is 2-D (one line)."""
    queries = np.asarray(queries)
    if queries.ndim != 2:
        raise ValueError(f"Queries must be a 2-D array, not {queries.ndim}-D.")
    return queries


def global_filter(given: Any, count: int) -> Optional[np.ndarray]:
    """A filter over the global ids [0, count) as a boolean mask of count entries, taken as the
    batch module takes one over an index's ids: a 1-D boolean array (ids past its end do not
    pass) or any iterable of ids, each inside [0, count) (else IndexError); None: no filter."""
    if given is None:
        return None
    if isinstance(given, np.ndarray) and given.dtype.kind == "b":
        if given.ndim != 1:
            raise ValueError("a boolean filter must be 1-D")
        mask = np.zeros(count, dtype=bool)
        mask[:min(count, len(given))] = given[:count]
        return mask
    ids = np.fromiter(given, dtype=np.int64)
    outside = ids[(ids < 0) | (ids >= count)]
    if outside.size:
        raise IndexError(f"filter id {outside[0]} is outside [0, {count})")
    mask = np.zeros(count, dtype=bool)
    mask[ids] = True
    return mask


class ShardFront:
    """The shards of a manifest answering like one VectorIndex over all their vectors: with the
    lists layout a query goes only to the shards that hold its probed lists, naming them
    (method_probed), otherwise to every shard; the answers are merged by (distance, global id).
    A subclass opens manifest and router and says how a shard is called (_answers)."""

    manifest: Manifest
    router: Optional[ListRouter] = None
    # Workers of the client's own share of a batch, its routing; None: every CPU it may use.
    threads: Optional[int] = None

    @property
    def dimension(self) -> int:
        return self.manifest.dimension

    @property
    def num_vectors(self) -> int:
        return self.manifest.count

    def search_codes_batch(self, queries: np.ndarray, k: int = 1, nprobe: int = 1,
                           rerank: Optional[int] = None,
                           filter: Any = None) -> Tuple[np.ndarray, np.ndarray]:
        """search_codes for each row, shaped as search_batch answers."""
        metric = self._codes_metric()
        return self._search_batch("search_codes_batch", queries, k, nprobe, metric, (rerank,),
                                  global_filter(filter, self.num_vectors))

    # -- what a subclass provides -----------------------------------------------------------

    def _open(self) -> Sequence[Any]:
        """The shards' servers or actors; the class's own refusal once it is closed."""
        raise NotImplementedError

    def _answers(self, method: str, calls: Calls) -> list:
        """method(*args) on shard s for each (s, args) of calls, the answers in order."""
        raise NotImplementedError

    def _batch_answers(self, method: str, queries: np.ndarray,
                       calls: Callable[[Any], Calls]) -> list:
        """_answers of calls(queries), where calls may be made with the batch in whatever form
        the shards are best sent it."""
        return self._answers(method, calls(queries))

    def _merged(self, parts: Sequence[Tuple[np.ndarray, np.ndarray]],
                width: int) -> Tuple[np.ndarray, np.ndarray]:
        """The id layout's answers of every shard as one batch answer."""
        return merge_batches(parts, width)

    # -- the shared rules -------------------------------------------------------------------

    def _codes_metric(self) -> str:
        """The metric the codes were encoded for (the index's); RuntimeError without codes."""
        self._open()
        if self.manifest.codes is None or self.manifest.index is None:
            raise RuntimeError("The shards have no codes.")
        return self.manifest.index.metric

    def _query_calls(self, method: str, query: Any, k: int, nprobe: int, metric: str,
                     tail: tuple) -> Tuple[str, Calls]:
        """The method and calls of one query: method(query, k, nprobe, *tail) on every shard,
        or with the lists layout method_probed(query, k, lists, *tail) on each shard that holds
        some of its probed lists, those lists named."""
        self._open()
        if self.router is None:
            return method, [(s, (query, k, nprobe, *tail))
                            for s in range(len(self.manifest.shards))]
        routed = self.router.route(query, nprobe, metric)
        return method + "_probed", [(s, (query, k, lists, *tail)) for s, lists in routed.items()]

    def _search_codes(self, query: Sequence[float], k: int, nprobe: int,
                      rerank: Optional[int], filter: Any) -> List[Tuple[int, float]]:
        metric = self._codes_metric()
        mask = global_filter(filter, self.num_vectors)
        method, calls = self._query_calls("search_codes", query, k, nprobe, metric, (rerank,))
        return merge_answers(self._answers(method, self._filtered(calls, mask)), k)

    def _filtered(self, calls: Calls, mask: Optional[np.ndarray]) -> Calls:
        """calls with each shard's part of mask (a filter over global ids) as a last argument:
        the entries of its id range, or the whole mask for a shard with an id map, which reads
        it at its own global ids."""
        if mask is None:
            return calls
        shards = self.manifest.shards
        return [(s, (*args, mask if shards[s].ids is not None
                     else mask[shards[s].offset:shards[s].offset + shards[s].count]))
                for s, args in calls]

    def _search_batch(self, method: str, queries: np.ndarray, k: int, nprobe: int,
                      metric: str, tail: tuple, mask: Optional[np.ndarray] = None
                      ) -> Tuple[np.ndarray, np.ndarray]:
        """method over the rows, each shard called as method(queries, k, nprobe, *tail), or with
        the lists layout as method_probed(queries, rows, counts, k, *tail) with the rows whose
        probed lists it holds: one call per shard with work, with its part of mask when there
        is one (see _filtered). The answers merged."""
        self._open()
        queries = np.ascontiguousarray(query_rows(queries), dtype=np.float32)
        width = answer_width(k, self.num_vectors)
        if len(queries) == 0:
            return (np.empty((0, width), dtype=np.int64), np.empty((0, width), dtype=np.float32))
        if self.router is not None:
            routed = self.router.route_batch(queries, nprobe, metric, self.threads)
            answers = self._batch_answers(method + "_probed", queries, lambda q: self._filtered([
                (s, (q, rows, counts, k, *tail)) for s, (rows, counts) in routed.items()], mask))
            return merge_routed(len(queries), width, dict(zip(routed, answers)))
        parts = self._batch_answers(method, queries, lambda q: self._filtered([
            (s, (q, k, nprobe, *tail)) for s in range(len(self.manifest.shards))], mask))
        return self._merged(parts, width)
