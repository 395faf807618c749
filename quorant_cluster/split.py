"""Splitting one .fvecs file into shard files of contiguous id ranges, plus their manifest."""
from __future__ import annotations

import hashlib
import os
from typing import Optional

import numpy as np

from quorant_cluster.files import ShardFileError, fvecs_shape, map_fvecs_records, sha256_of
from quorant_cluster.manifest import MANIFEST_NAME, FileEntry, Manifest, Shard
from quorant_cluster.util import Progress

# Records copied per write: the input is mapped and streamed, never read whole into memory.
_CHUNK_BYTES = 16 << 20


def shard_name(s: int) -> str:
    return f"shard-{s:03d}"


def shard_counts(total: int, num_shards: int) -> list[int]:
    """Shard s holds ids [s * M, s * M + count_s) with M = ceil(total / num_shards); only the
    last shard may hold fewer, and none may be empty."""
    if num_shards <= 0:
        raise ValueError(f"Cannot split into {num_shards} shards.")
    per = -(-total // num_shards)
    counts = [max(0, min(per, total - s * per)) for s in range(num_shards)]
    if total == 0 or counts[-1] == 0:
        raise ValueError(f"Cannot split {total} vectors into {num_shards} shards of {per}: "
                         f"shard {num_shards - 1} would be empty.")
    return counts


def split_fvecs(source: str, out_dir: str, num_shards: int,
                progress: Optional[Progress] = None) -> str:
    """Writes num_shards .fvecs files and manifest.json into out_dir; returns the manifest's
    path. Every record must carry the first record's dimension. progress, when given, is called
    with the number of vectors copied since its last call."""
    shape = fvecs_shape(source)
    counts = shard_counts(shape.count, num_shards)
    records = map_fvecs_records(source, shape)
    dim_bits = np.array([shape.dimension], dtype="<i4").view("<f4")[0]
    os.makedirs(out_dir, exist_ok=True)
    chunk = max(1, _CHUNK_BYTES // shape.record_bytes)
    source_hash = hashlib.sha256()
    shards = []
    offset = 0
    for s, count in enumerate(counts):
        path = os.path.join(out_dir, shard_name(s) + ".fvecs")
        shard_hash = hashlib.sha256()
        with open(path, "wb") as out:
            for start in range(offset, offset + count, chunk):
                block = records[start:min(offset + count, start + chunk)]
                bad = np.flatnonzero(block[:, 0].view("<i4") != dim_bits.view("<i4"))
                if bad.size:
                    raise ShardFileError(f"Record {start + int(bad[0])} does not have dimension "
                                         f"{shape.dimension}: {source}")
                raw = block.tobytes()
                out.write(raw)
                shard_hash.update(raw)
                source_hash.update(raw)
                if progress:
                    progress(len(block))
        shards.append(Shard(offset, count, FileEntry(os.path.basename(path),
                                                      count * shape.record_bytes,
                                                      shard_hash.hexdigest())))
        offset += count
    source_size = os.path.getsize(source)
    if source_size != shape.count * shape.record_bytes:
        # Bytes after the last whole record are not served; checksum the file as it stands.
        source_digest = sha256_of(source)
    else:
        source_digest = source_hash.hexdigest()
    manifest = Manifest(dimension=shape.dimension, count=shape.count, shards=shards,
                        source=FileEntry(os.path.basename(source), source_size, source_digest),
                        source_path=os.path.abspath(source),
                        directory=os.path.abspath(out_dir))
    path = os.path.join(out_dir, MANIFEST_NAME)
    manifest.save(path)
    return path
