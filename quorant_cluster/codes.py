"""Compact codes on the shards: each shard's lists encoded from its own index and vectors
(quorant_batch.encode), written beside them as a .codes file that the manifest names with its
size and checksum like every shard file. A shard then answers search_codes by scanning its
probed lists' codes and rescoring the pooled candidates on its own float vectors, so every
distance is the exact one."""
from __future__ import annotations

import dataclasses
import os
from typing import Any, Dict, List, Optional

import quorant_batch
from quorant_cluster.files import ShardFileError, folder_lock
from quorant_cluster.manifest import CODE_FAMILIES, CodesInfo, FileEntry, Manifest, Shard
from quorant_cluster.order import removed_on_failure, replace_shards
from quorant_cluster.split import new_generation
from quorant_cluster.util import Progress


def check_codes(family: Any, sub_dim: Any = 0, seed: Any = 0) -> CodesInfo:
    """The encoding's parameters, checked before any work (one-line ValueError)."""
    if not isinstance(family, str) or family not in CODE_FAMILIES:
        raise ValueError(f'Codes must be "pq4" or "rabitq", not {family!r}.')
    if type(sub_dim) is not int or sub_dim < 0:
        raise ValueError(f"Codes sub_dim must be an integer of at least 0, not {sub_dim!r}.")
    if type(seed) is not int or not 0 <= seed < 2**64:
        raise ValueError(f"Codes seed must be an integer in [0, 2**64), not {seed!r}.")
    return CodesInfo(family, sub_dim, seed)


def codes_name(shard: Shard, generation: str) -> str:
    """shard-000.0a1b2c3d-clustered.fvecs gives shard-000.0a1b2c3d-clustered.GEN.codes: a name
    of its own per encoding, so that an encoding never replaces a file the manifest names."""
    return f"{os.path.splitext(shard.vectors.name)[0]}.{generation}.codes"


def encode_shard(directory: str, shard: Shard, info: CodesInfo, metric: str, simd: bool,
                 name: str, threads: Optional[int] = None,
                 progress: Optional[Progress] = None) -> FileEntry:
    """Encodes one shard's lists from its files (checked against their entries, as a server
    loads them) into directory/name, replaced whole by rename; returns its entry."""
    from quorant_cluster.serve import ShardServer

    with quorant_batch.status_silenced():
        server = ShardServer(directory, dataclasses.replace(shard, codes=None), simd, threads)
    if server.error is not None:
        raise server.error
    codes = quorant_batch.encode(server.index, info.family, metric, info.sub_dim, info.seed,
                                 threads=threads)
    path = os.path.join(directory, name)
    codes.save(path)
    if progress:
        progress(shard.count)
    return FileEntry.of(path)


def encoded(manifest: Manifest, shards: List[Shard], info: CodesInfo, on_ray: bool = False,
            address: Optional[str] = None, threads: Optional[int] = None,
            progress: Optional[Progress] = None,
            task_options: Optional[Dict[str, Any]] = None,
            timeout: Optional[float] = None) -> List[Shard]:
    """The entries of shards (files already in manifest's folder) with their codes, encoded here
    one shard after another or as one Ray task per shard (see train.run_jobs, and its timeout).
    The caller holds the folder's lock and removes what this wrote when a later step fails."""
    from quorant_cluster.train import run_jobs

    assert manifest.index is not None
    generation = new_generation(manifest.directory)
    names = [codes_name(shard, generation) for shard in shards]
    with removed_on_failure(manifest, names):
        jobs = [(manifest.directory, shard, info, manifest.index.metric, manifest.index.simd,
                 name) for shard, name in zip(shards, names)]
        entries = run_jobs(encode_shard, jobs, {}, on_ray, address, threads, progress,
                           [shard.count for shard in shards], task_options, timeout, "Encoding")
    return [dataclasses.replace(shard, codes=entry) for shard, entry in zip(shards, entries)]


def encode_shards(manifest_path: str, family: str = "pq4", sub_dim: int = 0, seed: int = 0,
                  on_ray: bool = False, address: Optional[str] = None,
                  threads: Optional[int] = None, progress: Optional[Progress] = None) -> Manifest:
    """Encodes every shard of a trained manifest (quorant_batch.encode(family, sub_dim, seed)
    with the index's metric) and records the codes files in the manifest, replacing any codes
    it named before (their files are removed once the manifest names the new ones). A failure
    leaves the old manifest current and every file it names as it was."""
    info = check_codes(family, sub_dim, seed)
    manifest = Manifest.load(manifest_path)
    if not manifest.trained:
        raise ShardFileError(f"The shards in {manifest.directory} are not trained: there are no "
                             f"lists to encode.")
    with folder_lock(manifest.directory):
        shards = encoded(manifest, manifest.shards, info, on_ray, address, threads, progress)
        saved = manifest.codes
        manifest.codes = info
        try:
            return replace_shards(manifest, manifest_path, shards, keep=False)
        except BaseException:
            manifest.codes = saved
            raise
