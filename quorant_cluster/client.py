"""The client: one actor per shard on a Ray cluster, every answer merged by (distance, global
id) into what one index over all the vectors returns."""
from __future__ import annotations

import contextlib
import math
import socket
import time
from typing import Any, Dict, List, Optional, Sequence, Tuple

import numpy as np

from quorant_cluster.manifest import Manifest
from quorant_cluster.serve import MISSING_ID, ShardServer, answer_width
from quorant_cluster.util import import_ray, one_line

DEFAULT_TIMEOUT = 120.0


class ClusterUnavailableError(ConnectionError):
    """No Ray cluster answers at the given address."""


def connect(address: Optional[str] = None, connect_timeout: float = 5.0) -> bool:
    """Joins the Ray cluster at address ("host:port" of its head), or starts a local one on
    127.0.0.1 without a dashboard when address is None. Returns whether this call started or
    joined Ray (False when the process was already connected)."""
    ray = import_ray()
    if ray.is_initialized():
        return False
    if address is None:
        # Ray starts workers at niceness 15, so on a busy machine the shards would get a fraction
        # of the CPU that the caller's own process gets.
        ray.init(include_dashboard=False, log_to_driver=False, _node_ip_address="127.0.0.1",
                 _system_config={"worker_niceness": 0})
        return True
    if address != "auto" and not address.startswith("ray://"):
        host, _, port = address.rpartition(":")
        try:
            with socket.create_connection((host, int(port)), timeout=connect_timeout):
                pass
        except (OSError, ValueError):
            raise ClusterUnavailableError(f"No Ray cluster at {address}") from None
    try:
        ray.init(address=address, log_to_driver=False)
    except (ConnectionError, RuntimeError) as e:
        raise ClusterUnavailableError(f"No Ray cluster at {address}: {one_line(e)}") from None
    return True


def _entry_key(dist: float, gid: int) -> Tuple[bool, float, int]:
    # NaN orders after every number and among NaNs by id, as within one index.
    nan = math.isnan(dist)
    return (nan, 0.0 if nan else dist, gid)


class ShardedIndex:
    """Serves the shards named by a manifest, one Ray actor each, and answers like one
    VectorIndex over all their vectors. Connects to the Ray cluster at address, or starts a
    local one when address is None and Ray is not yet initialised. The shard files must be at
    the manifest's path on every node that may host an actor (a shared or copied folder)."""

    def __init__(self, manifest_path: str, address: Optional[str] = None, *, simd: bool = True,
                 num_cpus: float = 1.0, max_restarts: int = -1,
                 timeout: float = DEFAULT_TIMEOUT,
                 actor_options: Optional[Dict[str, Any]] = None) -> None:
        self.manifest = Manifest.load(manifest_path)
        self.timeout = timeout
        self._started_ray = connect(address)
        ray = self._ray = import_ray()
        # actor_options (Ray's actor options: resources, scheduling, runtime_env...) override
        # these defaults.
        options: Dict[str, Any] = dict(num_cpus=num_cpus, max_restarts=max_restarts,
                                       max_task_retries=-1, scheduling_strategy="SPREAD")
        actor = ray.remote(ShardServer).options(**{**options, **(actor_options or {})})
        self.actors = [actor.remote(self.manifest.directory, shard, simd)
                       for shard in self.manifest.shards]
        try:
            self._gather([a.ping.remote() for a in self.actors])
        except BaseException:
            self.close()
            raise

    # -- queries --------------------------------------------------------------------------

    @property
    def dimension(self) -> int:
        return self.manifest.dimension

    @property
    def num_vectors(self) -> int:
        return self.manifest.count

    def search(self, query: Sequence[float], k: int = 1, nprobe: int = 1,
               metric: str = "eucl") -> List[Tuple[int, float]]:
        """Up to k (global id, distance) pairs, nearest first: one index's answer."""
        parts = self._gather([a.search.remote(query, k, nprobe, metric) for a in self.actors])
        merged = sorted((e for part in parts for e in part), key=lambda e: _entry_key(e[1], e[0]))
        return merged[:max(k, 0)]

    def search_batch(self, queries: np.ndarray, k: int = 1, nprobe: int = 1,
                     metric: str = "eucl") -> Tuple[np.ndarray, np.ndarray]:
        """Row r of the (n, dimension) array answered as search(queries[r], ...): int64 ids and
        float32 distances of shape (n, min(k, num_vectors)), padded with -1 and +inf where an
        answer is shorter. The array is put into the object store once and read there by every
        shard."""
        queries = np.asarray(queries)
        if queries.ndim != 2:
            raise ValueError(f"Queries must be a 2-D array, not {queries.ndim}-D.")
        queries = np.ascontiguousarray(queries, dtype=np.float32)
        width = answer_width(k, self.num_vectors)
        if len(queries) == 0:
            return (np.empty((0, width), dtype=np.int64), np.empty((0, width), dtype=np.float32))
        ref = self._ray.put(queries)
        parts = self._gather([a.search_batch.remote(ref, k, nprobe, metric) for a in self.actors])
        return merge_batches(parts, width)

    def get_vector(self, global_id: int) -> List[float]:
        """A copy of vector global_id from the shard that holds it."""
        if isinstance(global_id, int) and not isinstance(global_id, bool) \
                and -2**31 <= global_id < 2**31:
            s = self.manifest.shard_of(global_id)
            if global_id < 0:  # refused by the shard exactly as by one index
                local = global_id
            else:
                local = global_id - self.manifest.shards[s].offset
        else:
            s, local = 0, global_id  # the shard's own conversion raises the usual TypeError
        return self._gather([self.actors[s].get_vector.remote(local)])[0]

    def process_info(self) -> List[dict]:
        """Per shard: the serving process's pid, node id and resident memory (kB)."""
        return self._gather([a.process_info.remote() for a in self.actors])

    # -- lifetime -------------------------------------------------------------------------

    def close(self) -> None:
        """Stops the shard actors, and Ray itself when this client started or joined it."""
        for a in getattr(self, "actors", []):
            self._ray.kill(a, no_restart=True)
        self.actors = []
        if self._started_ray:
            self._ray.shutdown()
            self._started_ray = False

    def __enter__(self) -> "ShardedIndex":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def _gather(self, refs: list) -> list:
        """Every result in order. Otherwise the first failure as the shard raised it (its own
        type, its message on one line), once every answer has been collected so that none is
        left to be reported later; or TimeoutError once the timeout has passed."""
        ray = self._ray
        deadline = time.monotonic() + self.timeout
        try:
            return ray.get(refs, timeout=self.timeout)
        except ray.exceptions.GetTimeoutError:
            self._cancel(refs)
            raise TimeoutError(f"No answer from the shards within {self.timeout} s.") from None
        except (ray.exceptions.RayTaskError, ray.exceptions.RayActorError):
            pass  # collected one by one below, to raise the first shard's failure
        results, failure = [], None
        for ref in refs:
            try:
                results.append(ray.get(ref, timeout=max(0.0, deadline - time.monotonic())))
            except ray.exceptions.GetTimeoutError:
                self._cancel(refs)
                raise TimeoutError(f"No answer from the shards within {self.timeout} s.") from None
            except ray.exceptions.RayTaskError as e:
                failure = failure or _unwrap(e)
            except ray.exceptions.RayActorError as e:
                failure = failure or RuntimeError(f"A shard actor died: {one_line(e)}")
        if failure is not None:
            raise failure
        return results

    def _cancel(self, refs: list) -> None:
        for r in refs:
            with contextlib.suppress(Exception):  # best effort: the answers are abandoned
                self._ray.cancel(r)


def _unwrap(e: Exception) -> BaseException:
    """The exception a shard raised, without Ray's remote traceback around it."""
    cause = getattr(e, "cause", None)
    if not isinstance(cause, BaseException):
        return RuntimeError(one_line(e))
    if "\n" in str(cause):  # argument conversion errors of the module span several lines
        with contextlib.suppress(Exception):
            return type(cause)(" ".join(str(cause).split()))
    return cause.with_traceback(None)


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
