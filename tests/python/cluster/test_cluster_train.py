"""K-Means across the session cluster's nodes: one Ray actor per shard on the worker nodes,
the sums handed from shard to shard, bit for bit the one-process training."""
import numpy as np

import quorant_batch as qb
from cluster.conftest import ACTOR_CPUS, WORKER_ONLY
from cluster_helpers import make_shards
from quorant_cluster import Manifest
from quorant_cluster.train import train_across_shards


def test_training_on_two_nodes_is_the_one_process_training(ray_cluster, tmp_path):
    rng = np.random.default_rng(5)
    x = (rng.normal(0, 3, size=(6, 10))[rng.integers(0, 6, size=4000)]
         + rng.normal(0, 2, size=(4000, 10))).astype(np.float32)
    manifest = Manifest.load(make_shards(str(tmp_path), x, 2))
    for metric in ("eucl", "cos"):
        centroids, lists = qb.kmeans(x, 20, 4, metric, seed=3, threads=1)
        got = train_across_shards(manifest, 20, 4, metric, seed=3, on_ray=True,
                                  task_options=dict(num_cpus=ACTOR_CPUS,
                                                    resources={WORKER_ONLY: 1}))
        np.testing.assert_array_equal(got.centroids.view(np.uint32), centroids.view(np.uint32))
        assert all(np.array_equal(a, b) for a, b in zip(got.lists, lists))
