"""Training K-Means once and giving every shard the same centroids with its own part of every
inverted list, ids local to the shard."""
from __future__ import annotations

import os
import tempfile
from typing import Optional

import numpy as np

import quorant
from quorant_cluster.files import (IvfIndex, ShardFileError, fvecs_shape, map_fvecs_records,
                                   read_ivf, write_ivf)
from quorant_cluster.manifest import FileEntry, IndexInfo, Manifest
from quorant_cluster.split import shard_name
from quorant_cluster.util import Progress

_FLT_MAX = float(np.finfo(np.float32).max)


def nearest_centroids(centroids: np.ndarray, vectors: np.ndarray, metric: str = "eucl",
                      simd: bool = True, progress: Optional[Progress] = None) -> np.ndarray:
    """The cluster of every vector as training's assignment pass picks it: the first centroid at
    the smallest distance below FLT_MAX, computed by the same kernel (an exhaustive k=1 search
    over the centroids breaks ties by ascending id); cluster 0 when no distance qualifies."""
    finder = quorant.VectorIndex()
    finder.set_simd(simd)
    for c in np.ascontiguousarray(centroids, dtype=np.float32):
        finder.add_vector(c)
    out = np.empty(len(vectors), dtype=np.int32)
    for i in range(len(vectors)):
        # A float32 row takes the module's copy-free path; its stubs only know List[float].
        row = np.ascontiguousarray(vectors[i], dtype=np.float32)
        (cluster, dist), = finder.search(row, 1, 1, metric)  # type: ignore[arg-type]
        out[i] = cluster if dist < _FLT_MAX else 0  # NaN compares false too
        if progress and i % 4096 == 4095:
            progress(4096)
    if progress and len(vectors) % 4096:
        progress(len(vectors) % 4096)
    return out


def train_shards(manifest_path: str, num_clusters: int, epochs: int = 10, metric: str = "eucl",
                 simd: bool = True, sample: Optional[int] = None, seed: int = 0,
                 source: Optional[str] = None, progress: Optional[Progress] = None) -> Manifest:
    """Trains one index and writes shard-NNN.ivf beside every shard, then records them in the
    manifest. Without sample, build_index runs over the whole mapped source file and its lists
    are cut by id range. With sample, K-Means sees that many vectors drawn from the shards
    (seeded) and every vector is then filed by nearest_centroids. Either way the shards' lists
    together are one index's lists over all vectors with those centroids."""
    manifest = Manifest.load(manifest_path)
    directory = manifest.directory
    with tempfile.TemporaryDirectory(dir=directory) as tmp:
        whole = os.path.join(tmp, "whole.ivf")
        if sample is None:
            src = source or manifest.source_path
            if manifest.source is None or src is None:
                raise ShardFileError(f"The manifest names no source file: {manifest_path}")
            manifest.source.verify_at(src)
            idx = quorant.VectorIndex()
            idx.set_simd(simd)
            idx.load_fvecs(src)
            idx.build_index(num_clusters, epochs, metric)
            idx.save_index(whole)
            trained = read_ivf(whole)
            del idx
            lists = trained.lists
            trained_on = manifest.count
        else:
            shard_vectors = [_shard_vectors(manifest, s) for s in range(len(manifest.shards))]
            rng = np.random.default_rng(seed)
            picks = np.sort(rng.choice(manifest.count, size=min(sample, manifest.count),
                                       replace=False))
            idx = quorant.VectorIndex()
            idx.set_simd(simd)
            for g in picks:
                s = manifest.shard_of(int(g))
                row = np.ascontiguousarray(shard_vectors[s][g - manifest.shards[s].offset])
                idx.add_vector(row)  # type: ignore[arg-type]
            idx.build_index(num_clusters, epochs, metric)
            idx.save_index(whole)
            trained = read_ivf(whole)
            del idx
            assignment = np.concatenate([
                nearest_centroids(trained.centroids, v, metric, simd, progress)
                for v in shard_vectors])
            order = np.argsort(assignment, kind="stable")  # ids ascending within each list
            bounds = np.searchsorted(assignment[order], np.arange(num_clusters + 1))
            lists = [order[bounds[c]:bounds[c + 1]].astype(np.int32) for c in range(num_clusters)]
            trained_on = len(picks)

        shards = []
        for s, shard in enumerate(manifest.shards):
            local = []
            for ids in lists:
                lo, hi = np.searchsorted(ids, [shard.offset, shard.offset + shard.count])
                local.append(ids[lo:hi] - shard.offset)
            path = os.path.join(directory, shard_name(s) + ".ivf")
            write_ivf(path, trained.centroids, local)
            shards.append(type(shard)(shard.offset, shard.count, shard.vectors, FileEntry.of(path)))
    manifest.shards = shards
    manifest.index = IndexInfo(clusters=num_clusters, epochs=epochs, metric=metric, simd=simd,
                               trained_on=trained_on)
    manifest.save(manifest_path)
    return manifest


def joined_index(manifest: Manifest) -> IvfIndex:
    """The shards' lists joined back into global ids, list order kept: the one index over all
    vectors that a sharded search answers like."""
    if not manifest.trained:
        raise ShardFileError(f"The shards in {manifest.directory} are not trained.")
    parts = [read_ivf(s.index.verify(manifest.directory)) for s in manifest.shards
             if s.index is not None]
    lists = [np.concatenate([p.lists[c] + s.offset for p, s in zip(parts, manifest.shards)])
             for c in range(parts[0].num_clusters)]
    return IvfIndex(parts[0].centroids, lists)


def _shard_vectors(manifest: Manifest, s: int) -> np.ndarray:
    path = manifest.shards[s].vectors.verify(manifest.directory)
    records = map_fvecs_records(path, fvecs_shape(path))
    return records[:, 1:]
