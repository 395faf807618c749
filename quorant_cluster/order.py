"""Cluster order: a trained shard's vectors rewritten list by list (list 0's vectors, then list
1's, ...; within a list by ascending global id), so that every probed list is a run of
consecutive records read front to back. Its .ivf then lists consecutive positions, and an id
map gives the global id at each position. The rewrite streams: it reads the shard's mapped file
and writes a block of records at a time, so it can run on the node that holds the shard."""
from __future__ import annotations

import contextlib
import os
from concurrent.futures import Future, ThreadPoolExecutor
from typing import Iterable, Iterator, List, Optional, Sequence, Tuple

import numpy as np

from quorant_cluster.files import (IDS_DTYPE, ReplacingFile, ShardFileError, folder_lock,
                                   map_fvecs, map_ids, read_ivf, temporaries_of, write_ivf)
from quorant_cluster.manifest import FileEntry, Manifest, Shard
from quorant_cluster.util import Progress

# Records gathered per write, into each of two buffers.
_CHUNK_BYTES = 16 << 20
ORDERED_SUFFIX = "-clustered"


def cluster_permutation(lists: Sequence[np.ndarray], count: int) -> np.ndarray:
    """The local id stored at each new position: every list's ids in list order, then the ids
    filed in no list, ascending (still reachable by id). Refuses ids outside [0, count) and ids
    listed twice, which no single position could serve."""
    listed = np.concatenate([np.asarray(ids, dtype=np.int64) for ids in lists]) if lists \
        else np.empty(0, dtype=np.int64)
    if listed.size and (listed.min() < 0 or listed.max() >= count):
        raise ValueError(f"a list holds an id outside [0, {count})")
    seen = np.zeros(count, dtype=bool)
    seen[listed] = True
    if int(seen.sum()) != listed.size:
        raise ValueError("an id stands in more than one list position")
    return np.concatenate([listed, np.flatnonzero(~seen)])


def consecutive_lists(lists: Sequence[np.ndarray]) -> List[np.ndarray]:
    """The lists of a cluster-ordered shard: list c is the run of positions that follows list
    c - 1's."""
    bounds = np.concatenate([[0], np.cumsum([len(ids) for ids in lists])]).astype(np.int64)
    return [np.arange(bounds[c], bounds[c + 1], dtype=np.int32) for c in range(len(lists))]


def ordered_name(shard_file: str, ext: str) -> str:
    """shard-000.0a1b2c3d.fvecs gives shard-000.0a1b2c3d-clustered.fvecs (or .ivf, .ids)."""
    return os.path.splitext(shard_file)[0] + ORDERED_SUFFIX + ext


def ordered_names(shard: Shard) -> List[str]:
    """Every file the cluster-order rewrite of shard writes."""
    return [ordered_name(shard.vectors.name, ext) for ext in (".fvecs", ".ids", ".ivf")]


@contextlib.contextmanager
def removed_on_failure(manifest: Manifest, names: Iterable[str]) -> Iterator[None]:
    """When the block fails, removes the files of names it may have written, except any that
    the manifest named as the block began: a failed command leaves the folder as its current
    manifest describes it, with no file that nothing names."""
    named = {f.name for s in manifest.shards for f in s.files()}
    names = list(names)
    try:
        yield
    except BaseException:
        for name in set(names) - named:
            for path in [os.path.join(manifest.directory, name),
                         *temporaries_of(manifest.directory, name)]:
                with contextlib.suppress(OSError):
                    os.remove(path)
        raise


def write_cluster_ordered(directory: str, shard: Shard, centroids: np.ndarray,
                          lists: Sequence[np.ndarray], records: Optional[np.ndarray] = None,
                          progress: Optional[Progress] = None) -> Shard:
    """Rewrites one shard in cluster order beside its id-ordered file, from the shard's lists
    (ids local to the shard), and returns its new manifest entry. records: the shard's file
    already verified and mapped (see shard_records); else it is mapped here and checked against
    the manifest while the rewrite reads it, and nothing is committed unless it matches. Each
    output replaces its path whole or not at all; the id-ordered files are left as they are.
    A failure after the first commit leaves committed files named by no manifest: callers remove
    them (removed_on_failure over ordered_names)."""
    perm = cluster_permutation(lists, shard.count)
    base = shard.vectors.name
    vectors = ReplacingFile(os.path.join(directory, ordered_name(base, ".fvecs")))
    try:
        ids = ReplacingFile(os.path.join(directory, ordered_name(base, ".ids")))
        try:
            with contextlib.ExitStack() as source:
                if records is None:
                    path = source.enter_context(
                        shard.vectors.verified(directory, shard.dimension, alongside=True))
                    records = map_fvecs(path)[1]
                write_gathered(vectors, records, perm, progress)
                ids.write((perm + shard.offset).astype(IDS_DTYPE))
                ids.finish()
            vectors.commit()
            ids.commit()
        finally:
            ids.discard()
    finally:
        vectors.discard()
    index = write_ivf(os.path.join(directory, ordered_name(base, ".ivf")), centroids,
                      consecutive_lists(lists))
    return Shard(shard.offset, shard.count, FileEntry.written(vectors), FileEntry.written(index),
                 FileEntry.written(ids))


def write_gathered(out: ReplacingFile, records: "np.ndarray | JoinedRecords", order: np.ndarray,
                   progress: Optional[Progress] = None) -> None:
    """Writes records[order] to out and finishes it, a block at a time. While one block is
    written and hashed on a second thread, the next is gathered into the other of two reused
    buffers; numpy's take, file writes and hashlib all release the GIL on buffers this large."""
    if not len(order):
        out.finish()
        return
    chunk = max(1, _CHUNK_BYTES // (records.shape[1] * records.itemsize))
    buffers = [np.empty((min(chunk, len(order)), records.shape[1]), dtype=records.dtype)
               for _ in range(2)]
    pending: List[Optional[Future]] = [None, None]
    with ThreadPoolExecutor(1, thread_name_prefix="quorant-write") as writer:
        for n, start in enumerate(range(0, len(order), chunk)):
            block = buffers[n % 2]
            waiting = pending[n % 2]
            if waiting is not None:
                waiting.result()  # that buffer's write is done; a failed one raises here
            # Ids ascend within a list, so a block reads a few ascending runs of the source.
            picks = order[start:start + chunk]
            take_records(records, picks, block[:len(picks)])
            pending[n % 2] = writer.submit(out.write, block[:len(picks)])
            if progress:
                progress(len(picks))
        for waiting in pending:
            if waiting is not None:
                waiting.result()
    out.finish()


class JoinedRecords:
    """Several shards' mapped records read as one array of global ids, for gathering: parts are
    (first global id, records) in ascending order without gaps."""

    def __init__(self, parts: Sequence[Tuple[int, np.ndarray]]) -> None:
        self.starts = np.array([start for start, _ in parts], dtype=np.int64)
        self.parts = [records for _, records in parts]
        self.shape = (int(self.starts[-1]) + len(self.parts[-1]), self.parts[0].shape[1])
        self.dtype = self.parts[0].dtype
        self.itemsize = self.parts[0].itemsize

    def take(self, picks: np.ndarray, out: np.ndarray) -> None:
        where = np.searchsorted(self.starts, picks, side="right") - 1
        for p in np.unique(where):
            mine = where == p
            out[mine] = self.parts[p][picks[mine] - self.starts[p]]


def take_records(records: "np.ndarray | JoinedRecords", picks: np.ndarray,
                 out: np.ndarray) -> None:
    """out[:] = records[picks] for checked picks, without a temporary."""
    if isinstance(records, JoinedRecords):
        records.take(picks, out)
    else:
        # picks are checked, so "clip" never clips; "raise" would gather into a temporary and
        # copy it over.
        np.take(records, picks, axis=0, out=out, mode="clip")


def shard_records(directory: str, shard: Shard) -> np.ndarray:
    """A shard's whole .fvecs records as a read-only (count, d + 1) map, once the file matches
    the manifest."""
    with shard.vectors.verified(directory, shard.dimension) as path:
        return map_fvecs(path)[1]


def order_shards(manifest_path: str, keep: bool = False,
                 progress: Optional[Progress] = None, codes: Optional[str] = None,
                 codes_sub_dim: int = 0, codes_seed: int = 0) -> Manifest:
    """Rewrites every shard of a trained manifest in cluster order and records the new files in
    the manifest. Unless keep, the id-ordered shard files are removed once the manifest names
    the new ones. A manifest already in cluster order is returned as it is; an untrained one is
    refused (it has no lists to order by). Codes the shards had are encoded again from the new
    files with the same parameters; codes (a family) encodes them with codes_sub_dim and
    codes_seed instead (see codes.py)."""
    from quorant_cluster.codes import check_codes, encoded

    info = None if codes is None else check_codes(codes, codes_sub_dim, codes_seed)
    manifest = Manifest.load(manifest_path)
    if not manifest.trained:
        raise ShardFileError(f"The shards in {manifest.directory} are not trained: nothing to "
                             f"order them by.")
    if manifest.cluster_ordered:
        return manifest
    info = info or manifest.codes
    with folder_lock(manifest.directory), \
            removed_on_failure(manifest, [n for s in manifest.shards for n in ordered_names(s)]):
        shards = []
        for shard in manifest.shards:
            assert shard.index is not None
            trained = read_ivf(shard.index.verify(manifest.directory))
            shards.append(write_cluster_ordered(manifest.directory, shard, trained.centroids,
                                                trained.lists, progress=progress))
        saved = manifest.codes
        manifest.codes = info
        try:
            if info is not None:
                shards = encoded(manifest, shards, info)
            return replace_shards(manifest, manifest_path, shards, keep)
        except BaseException:
            manifest.codes = saved
            raise


def replace_shards(manifest: Manifest, manifest_path: str, shards: List[Shard],
                   keep: bool) -> Manifest:
    """Saves the manifest with new shard entries, then removes the files that only the old
    entries named (unless keep). When the save fails, the new entries' files are removed and
    the old manifest stays current with every file it names."""
    old = {f.name for s in manifest.shards for f in s.files()}
    new = {f.name for s in shards for f in s.files()}
    with removed_on_failure(manifest, new):
        saved = manifest.shards
        manifest.shards = shards
        try:
            manifest.save(manifest_path)
        except BaseException:
            manifest.shards = saved
            raise
    if not keep:
        for name in old - new:
            with contextlib.suppress(OSError):  # a file left behind is harmless; the new are not
                os.remove(os.path.join(manifest.directory, name))
    return manifest


class IdMap:
    """A cluster-ordered shard's positions and global ids, both ways: the mapped .ids file
    (position to global id) and its inverse (local id to position), built once and checked to be
    a permutation of the shard's id range."""

    def __init__(self, directory: str, shard: Shard) -> None:
        assert shard.ids is not None
        path = os.path.join(directory, shard.ids.name)
        # Mapped through the descriptor that is then hashed, so the map checked is the one used.
        with shard.ids.verified(directory) as opened:
            # A plain array over the same mapping: indexing np.memmap costs several times more
            # per call, and every single-query answer indexes it.
            self.global_ids = np.asarray(map_ids(opened, shard.count))
        self.offset = shard.offset
        self.sorted_ids: Optional[np.ndarray] = None
        if shard.lists is not None:
            # Whole lists: any ids, each once. Looked up by bisection in ascending order.
            order = np.argsort(self.global_ids, kind="stable")
            self.sorted_ids = self.global_ids[order]
            self.position = order.astype(np.int32)
            if self.sorted_ids.size and (self.sorted_ids[0] < 0 or self.sorted_ids[-1] >= 2**31
                                         or (np.diff(self.sorted_ids) == 0).any()):
                raise ShardFileError(f"Id map holds an id twice or out of range: {path}")
            return
        local = np.asarray(self.global_ids) - shard.offset
        self.position = np.full(shard.count, -1, dtype=np.int32)  # a shard holds < 2^31
        if local.size and (local.min() < 0 or local.max() >= shard.count):
            raise ShardFileError(f"Id map holds ids outside its shard: {path}")
        self.position[local] = np.arange(shard.count, dtype=np.int32)
        if (self.position < 0).any():
            raise ShardFileError(f"Id map does not hold every id of its shard once: {path}")

    def position_of(self, global_id: int) -> Optional[int]:
        """The position of a global id the shard holds (the lists layout), else None."""
        assert self.sorted_ids is not None
        i = int(np.searchsorted(self.sorted_ids, global_id))
        if i < len(self.sorted_ids) and self.sorted_ids[i] == global_id:
            return int(self.position[i])
        return None

    def to_global(self, positions: np.ndarray, missing: int) -> np.ndarray:
        """Global ids of an array of positions; entries equal to missing stay missing."""
        gone = positions == missing
        return np.where(gone, missing, self.global_ids[np.where(gone, 0, positions)])
