"""Splitting one .fvecs file into shard files of contiguous id ranges, plus their manifest.

A split never leaves its folder with a manifest that names damaged files: the shards are written
under names of their own (shard-NNN.GENERATION.fvecs) and the manifest replaces the old one by
rename only once every shard is complete, so a failed split leaves the old manifest and its
files as they were. Actors serving the old files keep their mappings; the old files' names are
removed once the new manifest is current."""
from __future__ import annotations

import contextlib
import hashlib
import os
import secrets
from typing import List, Optional

import numpy as np

from quorant_cluster.files import (ReplacingFile, ShardFileError, folder_lock, map_fvecs,
                                   refuse_output_onto_inputs, sha256_of)
from quorant_cluster.manifest import MANIFEST_NAME, FileEntry, Manifest, ManifestError, Shard
from quorant_cluster.util import Progress

# Records copied per write: the input is mapped and streamed, never read whole into memory.
_CHUNK_BYTES = 16 << 20


def shard_name(s: int) -> str:
    return f"shard-{s:03d}"


def shard_counts(total: int, num_shards: int) -> list[int]:
    """Shard s holds ids [s * M, s * M + count_s) with M = ceil(total / num_shards); only the
    last shard may hold fewer, and none may be empty. An impossible count is refused before
    anything is built for it."""
    if num_shards <= 0:
        raise ValueError(f"Cannot split into {num_shards} shards.")
    per = -(-total // num_shards) if total > 0 else 0
    if total == 0 or (num_shards - 1) * per >= total:
        raise ValueError(f"Cannot split {total} vectors into {num_shards} shards of {per}: "
                         f"shard {num_shards - 1} would be empty.")
    return [min(per, total - s * per) for s in range(num_shards)]


def split_fvecs(source: str, out_dir: str, num_shards: int,
                progress: Optional[Progress] = None) -> str:
    """Writes num_shards .fvecs files and manifest.json into out_dir; returns the manifest's
    path. Every record must carry the first record's dimension. progress, when given, is called
    with the number of vectors copied since its last call. A second command writing the same
    folder at the same time is refused."""
    shape, records = map_fvecs(source)
    counts = shard_counts(shape.count, num_shards)
    dim_bits = np.array([shape.dimension], dtype="<i4")
    manifest_path = os.path.join(out_dir, MANIFEST_NAME)
    refuse_output_onto_inputs(manifest_path, [source])
    os.makedirs(out_dir, exist_ok=True)
    chunk = max(1, _CHUNK_BYTES // shape.record_bytes)
    with folder_lock(out_dir), contextlib.ExitStack() as unfinished:
        old_names = _named_files(manifest_path)
        generation = new_generation(out_dir)
        source_hash = hashlib.sha256()
        outputs: List[ReplacingFile] = []
        shards = []
        offset = 0
        for s, count in enumerate(counts):
            name = f"{shard_name(s)}.{generation}.fvecs"
            out = ReplacingFile(os.path.join(out_dir, name), [source])
            unfinished.callback(out.discard)
            outputs.append(out)
            for start in range(offset, offset + count, chunk):
                block = records[start:min(offset + count, start + chunk)]
                bad = np.flatnonzero(block[:, 0].view("<i4") != dim_bits)
                if bad.size:
                    raise ShardFileError(f"Record {start + int(bad[0])} does not have dimension "
                                         f"{shape.dimension}: {source}")
                raw = block.tobytes()
                out.write(raw)
                source_hash.update(raw)
                if progress:
                    progress(len(block))
            out.finish()  # closed now: a split into many shards holds one file open at a time
            shards.append(Shard(offset, count, FileEntry.written(out)))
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
        # Every shard is complete before any gets its name, and the manifest that names them is
        # renamed into place last.
        for out in outputs:
            out.commit()
        manifest.save(manifest_path, [source])
        _remove_unnamed(out_dir, old_names - set(_names(manifest)), keep=source)
    return manifest_path


def new_generation(directory: str) -> str:
    """A tag that no file in the folder carries yet, so that a new shard never takes the name of
    a file an older manifest names."""
    present = set(os.listdir(directory))
    while True:
        generation = secrets.token_hex(4)
        if not any(f".{generation}." in name for name in present):
            return generation


def _names(manifest: Manifest) -> List[str]:
    return [f.name for s in manifest.shards for f in s.files()]


def _named_files(manifest_path: str) -> set[str]:
    """The files the folder's current manifest names, if it has a readable one."""
    if not os.path.exists(manifest_path):
        return set()
    with contextlib.suppress(ManifestError):
        return set(_names(Manifest.load(manifest_path)))
    return set()


def _remove_unnamed(directory: str, names: set[str], keep: str) -> None:
    """Removes the files of a replaced manifest. Processes that have one mapped or open keep
    reading it; the split's own input is never removed, even when an old manifest named it."""
    for name in names:
        path = os.path.join(directory, name)
        with contextlib.suppress(OSError):
            if not os.path.samefile(path, keep):
                os.remove(path)
