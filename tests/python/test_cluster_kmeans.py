"""K-Means across the shards, each assigned where it is and the per-cluster sums handed on in
shard order: bit for bit quorant_batch.kmeans over all the vectors in one process (which is the
one-thread result for every thread count), in this process and on a multi-node Ray cluster
(tests/python/cluster)."""
import numpy as np
import pytest

import quorant_batch as qb
from cluster_helpers import make_shards
from quorant_cluster import Manifest
from quorant_cluster.train import train_across_shards


def vectors(n, dim, seed):
    rng = np.random.default_rng(seed)
    centres = rng.normal(0, 2, size=(8, dim))
    return (centres[rng.integers(0, 8, size=n)] + rng.normal(0, 1.5, size=(n, dim))).astype(
        np.float32)


def assert_same_training(got, centroids, lists):
    np.testing.assert_array_equal(got.centroids.view(np.uint32), centroids.view(np.uint32))
    assert len(got.lists) == len(lists)
    for a, b in zip(got.lists, lists):
        np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize("simd", [True, False], ids=["simd", "plain"])
@pytest.mark.parametrize("metric", ["eucl", "cos"])
@pytest.mark.parametrize("shards", [1, 3])
def test_training_across_shards_is_the_one_process_training(tmp_path, metric, simd, shards):
    x = vectors(5000, 12, 1)
    manifest = Manifest.load(make_shards(str(tmp_path), x, shards))
    want = qb.kmeans(x, 37, 5, metric, simd, seed=9, threads=1)
    got = train_across_shards(manifest, 37, 5, metric, simd, seed=9, threads=3)
    assert_same_training(got, *want)


def test_epochs_are_reported_and_zero_epochs_file_everything_under_zero(tmp_path):
    x = vectors(300, 4, 2)
    manifest = Manifest.load(make_shards(str(tmp_path), x, 2))
    seen = []
    train_across_shards(manifest, 5, 3, seed=1, progress=seen.append)
    assert seen == [1, 1, 1]
    got = train_across_shards(manifest, 5, 0, seed=1)
    assert [len(v) for v in got.lists] == [300, 0, 0, 0, 0]
    np.testing.assert_array_equal(got.centroids, x[qb.initial_ids(300, 5, 1)])
