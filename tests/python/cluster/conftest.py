"""A real multi-node Ray cluster on this machine for the session: a head and two worker nodes
of one CPU each, bound to 127.0.0.1, no dashboard, stopped at the end."""
import os

import pytest

from quorant_cluster import ShardedIndex
from quorant_cluster.util import import_ray

ray = import_ray()  # before anything else imports Ray, so that the cluster binds to loopback
from ray.cluster_utils import Cluster  # noqa: E402

# Shard actors reserve a tenth of a CPU, so every test's shards fit on three one-CPU nodes.
ACTOR_CPUS = 0.1
TIMEOUT = 60.0


# A resource only worker nodes have: shards asking for it never land on the head, which a test
# cannot remove.
WORKER_ONLY = "worker_node"


def add_worker(cluster):
    cluster.add_node(num_cpus=1, include_dashboard=False, resources={WORKER_ONLY: 100})


@pytest.fixture(scope="session")
def ray_cluster():
    os.makedirs("/tmp/ray", exist_ok=True)
    cluster = Cluster(initialize_head=True,
                      head_node_args={"num_cpus": 1, "include_dashboard": False})
    try:
        for _ in range(2):
            add_worker(cluster)
        cluster.wait_for_nodes(timeout=120)
        ray.init(address=cluster.address, log_to_driver=False)
        yield cluster
    finally:
        ray.shutdown()
        cluster.shutdown()


def _opener():
    """An opener of ShardedIndex objects on the session's cluster, and the list it opened."""
    opened = []

    def open_index(manifest_path, simd=True, **kw):
        idx = ShardedIndex(manifest_path, simd=simd, num_cpus=ACTOR_CPUS,
                           timeout=kw.pop("timeout", TIMEOUT), **kw)
        opened.append(idx)
        return idx

    return open_index, opened


@pytest.fixture(scope="session")
def serve(ray_cluster):
    """Opens a ShardedIndex on the session's cluster; every one opened is closed at the end."""
    open_index, opened = _opener()
    yield open_index
    for idx in opened:
        idx.close()


@pytest.fixture
def serve_once(ray_cluster):
    """As serve, but every index opened is closed when the test ends, so that tests opening many
    do not fill the cluster."""
    open_index, opened = _opener()
    yield open_index
    for idx in opened:
        idx.close()
