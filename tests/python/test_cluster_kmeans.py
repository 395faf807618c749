"""K-Means across the shards, each assigned where it is and the per-cluster sums handed on in
shard order: bit for bit quorant_batch.kmeans over all the vectors in one process (which is the
one-thread result for every thread count), in this process and on a multi-node Ray cluster
(tests/python/cluster). The seed starts K-Means whichever way it runs."""
import os
import subprocess
import sys

import numpy as np
import pytest

import quorant_batch as qb
from cluster_helpers import make_shards
from quorant_cluster import Manifest
from quorant_cluster.train import (Training, joined_index, train_across_shards,
                                   train_centroids, train_shards)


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


def trained_index(mpath):
    """The centroids and global lists the manifest's shards hold."""
    joined = joined_index(Manifest.load(mpath))
    return joined.centroids, joined.lists


def test_the_seed_starts_k_means_on_every_path(tmp_path):
    """One seed, one index: over the source file (train_shards, the command line), across the
    shards, and quorant_batch.kmeans with that seed all train the same centroids and lists."""
    x = vectors(2000, 8, 3)
    mpath = make_shards(str(tmp_path), x, 3)
    want = qb.kmeans(x, 16, 3, seed=5, threads=1)
    m = Manifest.load(mpath)
    assert_same_training(train_centroids(m, 16, 3, seed=5), *want)
    assert_same_training(train_across_shards(m, 16, 3, seed=5), *want)
    train_shards(mpath, 16, epochs=3, seed=5)
    assert_same_training(Training(*trained_index(mpath), 2000), *want)
    r = subprocess.run([sys.executable, "-m", "quorant_cluster", "train", mpath, "--clusters",
                        "16", "--epochs", "3", "--seed", "5"], capture_output=True, text=True,
                       timeout=120)
    assert r.returncode == 0, r.stderr
    assert_same_training(Training(*trained_index(mpath), 2000), *want)


def test_the_seed_draws_and_starts_a_sample(tmp_path):
    x = vectors(2000, 8, 4)
    m = Manifest.load(make_shards(str(tmp_path), x, 3))
    first, again, other = (train_centroids(m, 8, 1, sample=300, seed=seed).centroids
                           for seed in (5, 5, 6))
    np.testing.assert_array_equal(again.view(np.uint32), first.view(np.uint32))
    assert not np.array_equal(first, other)


@pytest.mark.parametrize("seed, error, message", [
    pytest.param(-1, ValueError, r"Seed must be an integer in \[0, 2\*\*32\), not -1\.",
                 id="negative"),
    pytest.param(2**32, ValueError, r"Seed must be an integer in \[0, 2\*\*32\), not 4294967296\.",
                 id="past-32-bits"),
    pytest.param(1.5, TypeError, "'float' object cannot be interpreted as an integer",
                 id="float"),
])
def test_a_seed_k_means_cannot_take_is_refused_before_any_work(tmp_path, seed, error, message):
    mpath = make_shards(str(tmp_path), vectors(100, 4, 5), 2)
    before = sorted(os.listdir(os.path.dirname(mpath)))
    for train in (lambda: train_shards(mpath, 4, epochs=1, seed=seed),
                  lambda: train_shards(mpath, 4, epochs=1, seed=seed, sample=50),
                  lambda: train_across_shards(Manifest.load(mpath), 4, 1, seed=seed)):
        with pytest.raises(error, match=f"^{message}$"):
            train()
    assert sorted(os.listdir(os.path.dirname(mpath))) == before
    assert not Manifest.load(mpath).trained
