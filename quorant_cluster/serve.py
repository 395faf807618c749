"""One shard served by one Ray actor: the actor maps its shard's .fvecs file and loads its .ivf,
so a restarted actor rebuilds itself from the files alone."""
from __future__ import annotations

import operator
import os
import pickle
import time
from typing import Any, Dict, List, Optional, Tuple

import numpy as np

import quorant
from quorant_cluster.files import IVF_DIMENSION_AT
from quorant_cluster.manifest import Shard

# Padding of a batch answer row that has fewer than k entries.
MISSING_ID = -1
# Rows of a batch answered between two checks for cancellation: a batch the client abandoned
# holds its actor for at most one block longer.
CANCEL_CHECK_ROWS = 256


class CallCancelled(Exception):
    """The client abandoned this call (its timeout passed); nobody reads the answer."""


def _cancelled() -> bool:
    """Whether the caller cancelled the running actor call; False outside a Ray actor."""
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

    def __init__(self, directory: str, shard: Shard, simd: bool) -> None:
        self.offset = shard.offset
        self.count = shard.count
        self.error: Optional[Exception] = None
        self.index = quorant.VectorIndex()
        self.vectors_path = os.path.join(directory, shard.vectors.name)
        try:
            self.index.set_simd(simd)
            # Mapped and loaded through the descriptors that are then hashed: a file renamed over
            # a shard's during the check is neither served nor taken for the checked one.
            with shard.vectors.verified(directory, shard.dimension) as vectors:
                self.index.load_fvecs(vectors)
            if shard.index:
                with shard.index.verified(directory, shard.dimension, IVF_DIMENSION_AT) as index:
                    self.index.load_index(index)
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
        return [(self.offset + i, d) for i, d in found]

    def search_pickled(self, call: bytes) -> bytes:
        """search(*call) with its arguments and its answer pickled into one bytes object each:
        Ray passes bytes through as they are, which for one small query costs less than its
        serialization of each argument and of the list of pairs."""
        return pickle.dumps(self.search(*pickle.loads(call)), protocol=pickle.HIGHEST_PROTOCOL)

    def search_batch(self, queries: np.ndarray, k: int, nprobe: int,
                     metric: str) -> Tuple[np.ndarray, np.ndarray]:
        """Per query row this shard's top k: global ids (MISSING_ID past the end of a short
        answer) and float32 distances (+inf there)."""
        index = self._ready()
        width = answer_width(k, self.count)
        ids = np.full((len(queries), width), MISSING_ID, dtype=np.int64)
        dists = np.full((len(queries), width), np.inf, dtype=np.float32)
        for r in range(len(queries)):
            if r % CANCEL_CHECK_ROWS == 0 and r and _cancelled():
                raise CallCancelled()
            found = index.search(queries[r], k, nprobe, metric)
            if found:
                ids[r, :len(found)] = [i for i, _ in found]
                dists[r, :len(found)] = [d for _, d in found]
        ids += np.where(ids == MISSING_ID, 0, self.offset)
        return ids, dists

    def get_vector(self, local_id: Any) -> List[float]:
        return self._ready().get_vector(local_id)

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
                if key in ("VmRSS", "RssAnon", "RssFile", "RssShmem"):
                    info[key] = int(value.split()[0])
        info["shard_rss_kb"], info["shard_huge_kb"] = mapped_file_kb(self.vectors_path)
        info["session"] = os.getsid(0)
        return info
