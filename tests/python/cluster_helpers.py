"""Data and the one-index oracle shared by the shard tests."""
import os

import numpy as np

import quorant
from quorant_cluster.files import write_fvecs, write_ivf
from quorant_cluster import split_fvecs, train_shards
from quorant_cluster.train import joined_index
from quorant_cluster.manifest import Manifest


def write_vectors(path, x):
    write_fvecs(str(path), x)
    return str(path)


def tie_free(n, dim, seed):
    """Continuous random components: no two distances to a query coincide in practice."""
    return np.random.default_rng(seed).normal(0, 1, size=(n, dim)).astype(np.float32)


def tie_heavy(n, dim, seed):
    """Small integers with many repeated vectors, so distances tie often, at the k-th too."""
    rng = np.random.default_rng(seed)
    x = rng.integers(0, 3, size=(n, dim)).astype(np.float32)
    x[n // 2:] = x[:n - n // 2]
    return x


def queries_for(data, x):
    """Queries for a deployment of x: random ones and two stored vectors (at both ends of the ids)
    for tie-free data; for tie-heavy data also a NaN query (every distance NaN, ids ascending) and
    a zero query (cosine 1.0 to every vector)."""
    n, dim = x.shape
    rng = np.random.default_rng(99)
    if data == "tie-free":
        q = rng.normal(0, 1, size=(12, dim)).astype(np.float32)
        return np.vstack([q, x[[0, n - 1]]])
    q = rng.integers(0, 3, size=(10, dim)).astype(np.float32)
    nan = np.full((1, dim), np.nan, dtype=np.float32)
    zero = np.zeros((1, dim), dtype=np.float32)
    return np.vstack([q, nan, zero, x[[5, n // 2 + 5]]])


def union_lists(manifest):
    joined = joined_index(manifest)
    return joined.centroids, joined.lists


def one_index(manifest_path, tmp_dir, simd):
    """One VectorIndex over the whole source file with the shards' centroids and lists."""
    m = Manifest.load(manifest_path)
    idx = quorant.VectorIndex()
    idx.set_simd(simd)
    idx.load_fvecs(m.source_path)
    if m.trained:
        centroids, lists = union_lists(m)
        path = os.path.join(str(tmp_dir), "union.ivf")
        write_ivf(path, centroids, lists)
        idx.load_index(path)
    return idx


def one_index_batch(idx, queries, k, nprobe, metric, width):
    ids = np.full((len(queries), width), -1, dtype=np.int64)
    dists = np.full((len(queries), width), np.inf, dtype=np.float32)
    for r, q in enumerate(queries):
        found = idx.search(q, k, nprobe, metric)
        assert len(found) <= width
        for j, (i, d) in enumerate(found):
            ids[r, j], dists[r, j] = i, d
    return ids, dists


def same_bits(a, b):
    a, b = np.asarray(a, dtype=np.float32), np.asarray(b, dtype=np.float32)
    return a.shape == b.shape and np.array_equal(a.view(np.int32), b.view(np.int32))


def make_shards(directory, x, shards, train=None, clusters=6, sample=None, simd=True,
                cluster_order=False, codes=None):
    """Writes x, splits it and, when train names a metric, trains the shards (in cluster order
    if asked; cluster_order "lists" gives shards of whole lists; codes names a family to encode
    them with); returns the manifest's path."""
    os.makedirs(directory, exist_ok=True)
    src = write_vectors(os.path.join(directory, "base.fvecs"), x)
    mpath = split_fvecs(src, os.path.join(directory, "shards"), shards)
    if train:
        train_shards(mpath, clusters, epochs=4, metric=train, simd=simd, sample=sample,
                     cluster_order=bool(cluster_order),
                     layout="lists" if cluster_order == "lists" else "ids", codes=codes)
    return mpath
