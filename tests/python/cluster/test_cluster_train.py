"""K-Means across the session cluster's nodes: one Ray actor per shard on the worker nodes,
the sums handed from shard to shard, bit for bit the one-process training; bounded waits."""
import contextlib
import os
import re
import signal
import threading
import time

import numpy as np
import pytest

import quorant_batch as qb
from cluster.conftest import ACTOR_CPUS, WORKER_ONLY
from cluster_helpers import make_shards
from quorant_cluster import Manifest, ShardPlacementError
from quorant_cluster.train import train_across_shards

TRAINERS = dict(num_cpus=ACTOR_CPUS, resources={WORKER_ONLY: 1})
# Seconds one wait for the trainers may take: far above a healthy epoch on these few vectors.
WAIT = 15.0


def test_training_on_two_nodes_is_the_one_process_training(ray_cluster, tmp_path):
    rng = np.random.default_rng(5)
    x = (rng.normal(0, 3, size=(6, 10))[rng.integers(0, 6, size=4000)]
         + rng.normal(0, 2, size=(4000, 10))).astype(np.float32)
    manifest = Manifest.load(make_shards(str(tmp_path), x, 2))
    for metric in ("eucl", "cos"):
        centroids, lists = qb.kmeans(x, 20, 4, metric, seed=3, threads=1)
        got = train_across_shards(manifest, 20, 4, metric, seed=3, on_ray=True,
                                  task_options=TRAINERS, timeout=60)
        np.testing.assert_array_equal(got.centroids.view(np.uint32), centroids.view(np.uint32))
        assert all(np.array_equal(a, b) for a, b in zip(got.lists, lists))


def trainer_pids():
    """The pids of the live ShardTrainer actors on the session's cluster."""
    from ray._private.state import actors

    return {a["Pid"] for a in actors().values()
            if a["ActorClassName"] == "ShardTrainer" and a["State"] == "ALIVE"}


def test_a_shard_that_stops_answering_fails_the_training_in_one_wait(ray_cluster, tmp_path):
    """One shard's actor is stopped mid-training: the training fails once a wait for it has
    outlasted the timeout, naming the shards that had not answered, and its actors end."""
    x = np.random.default_rng(6).normal(size=(300, 4)).astype(np.float32)
    manifest = Manifest.load(make_shards(str(tmp_path), x, 2))
    before = trainer_pids()
    epochs, failure = [], []

    def train():
        try:  # far more epochs than the test lasts
            train_across_shards(manifest, 4, 10**6, seed=1, on_ray=True, timeout=WAIT,
                                progress=epochs.append, task_options=TRAINERS)
        except Exception as e:
            failure.append(e)

    thread = threading.Thread(target=train, daemon=True)
    thread.start()
    stopped = None
    try:
        deadline = time.monotonic() + 120
        while len(epochs) < 3 and thread.is_alive() and time.monotonic() < deadline:
            time.sleep(0.05)
        assert len(epochs) >= 3, failure
        mine = trainer_pids() - before
        assert len(mine) == 2
        stopped = min(mine)
        os.kill(stopped, signal.SIGSTOP)
        thread.join(timeout=3 * WAIT + 60)
        assert not thread.is_alive()
    finally:
        if stopped is not None:
            with contextlib.suppress(ProcessLookupError):
                os.kill(stopped, signal.SIGCONT)
        thread.join(timeout=60)
    assert len(failure) == 1, failure
    assert isinstance(failure[0], TimeoutError)
    assert re.fullmatch(r"K-Means across the shards: no answer from shards \[(0|1|0, 1)\] "
                        rf"within {WAIT} s\.", str(failure[0])), failure[0]
    deadline = time.monotonic() + 60
    while trainer_pids() & mine and time.monotonic() < deadline:
        time.sleep(0.2)
    assert not trainer_pids() & mine


def test_trainers_the_cluster_cannot_hold_are_refused_at_once(ray_cluster, tmp_path):
    manifest = Manifest.load(make_shards(str(tmp_path), np.eye(8, dtype=np.float32), 2))
    options = dict(num_cpus=ACTOR_CPUS, resources={"no_node_has_this": 1})
    with pytest.raises(ShardPlacementError, match="The cluster has room for 0 of 2 shards"):
        train_across_shards(manifest, 2, 2, on_ray=True, task_options=options, timeout=WAIT)
