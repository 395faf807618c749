"""The recipe of docs/cluster-ops.md run as a user runs it, on this machine bound to loopback: its
shell blocks, in order, start a head and a worker node as processes of their own with a token;
shards are served on both nodes; every socket of both is on 127.0.0.1; both stop by their pids."""
import json
import os
import shutil
import sys
import tempfile

import numpy as np
import pytest

from cluster_helpers import make_shards, one_index, tie_free, write_vectors
from doc_helpers import fenced, run_in, user_env
import node_helpers
from node_helpers import free_port, stop_node, wait_started
from quorant_cluster.files import read_ivecs

pytestmark = pytest.mark.timeout(600)

DOC = "docs/cluster-ops.md"
N, DIM = 120, 6

# In a fresh interpreter while both nodes run: a ShardedIndex on the cluster, where its actors
# run, its answers, and every socket of both nodes' processes while the actors are up.
SERVE = """
import json, sys
sys.path.insert(0, sys.argv[4])
from node_helpers import descendants
from process_helpers import inet_sockets
from quorant_cluster import ShardedIndex
from quorant_cluster.util import import_ray
ray = import_ray()
from ray._private.state import actors
manifest, address, pids = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
with ShardedIndex(manifest, address, timeout=60) as index:
    nodes = [actors(a._actor_id.hex())["Address"]["NodeID"] for a in index.actors]
    ids, _ = index.search_batch([[0.5] * {dim}] * 3, 4, 2)
    procs = set(pids).union(*(descendants(p) for p in pids))
    sockets = inet_sockets(procs)
    every = [n["NodeID"] for n in ray.nodes() if n["Alive"]]
print(json.dumps(dict(nodes=nodes, every=every, ids=ids.tolist(), sockets=sockets)))
"""


def recipe(**names):
    """The page's shell blocks with its placeholders filled in, by what each does."""
    blocks = fenced(DOC, "sh")
    for old, new in names.items():
        blocks = [b.replace(old, new) for b in blocks]
    pick = {"env": "export ", "token": "get-auth-token", "head": "--head",
            "worker": "--address=", "query": "quorant-cluster query"}
    found = {step: [b for b in blocks if text in b] for step, text in pick.items()}
    assert all(len(b) == 1 for b in found.values()), found
    return {step: b[0] for step, b in found.items()}


def stop(pid, group, timeout=90):
    """kill -TERM PID, as the page says; if the node outlives timeout seconds, its own process
    group is killed and the test fails."""
    if not stop_node(pid, group, timeout):
        pytest.fail(f"node {pid} still running {timeout} s after SIGTERM (killed)")


@pytest.fixture
def shards(tmp_path):
    x = tie_free(N, DIM, seed=31)
    manifest = make_shards(tmp_path, x, 2, train="eucl", clusters=4)
    write_vectors(tmp_path / "queries.fvecs", tie_free(5, DIM, seed=32))
    return manifest


def test_the_multi_node_recipe_runs_as_written_on_loopback(shards, tmp_path):
    # A home and a temporary folder of their own, short enough for Ray's socket paths.
    home = tempfile.mkdtemp(prefix="qc-nodes-")
    port = str(free_port())
    steps = recipe(WADDR="127.0.0.1", ADDR="127.0.0.1", **{"6390": port},
                   **{"/tmp/ray-quorant": f"{home}/ray"})
    env = user_env(HOME=home)
    for name in ("RAY_ADDRESS", "RAY_AUTH_TOKEN", "RAY_AUTH_TOKEN_PATH", "RAY_AUTH_MODE",
                 "RAY_ENABLE_WINDOWS_OR_OSX_CLUSTER"):
        env.pop(name, None)

    def shell(step, timeout=120):
        return run_in(tmp_path, ["bash", "-e", "-c", steps["env"] + steps[step]], timeout, env)

    started = []  # (pid, process group) of each node
    try:
        shell("token")
        assert os.path.exists(f"{home}/.ray/auth_token")
        for node in ("head", "worker"):
            shell(node)
            pid = int((tmp_path / f"{node}.pid").read_text())
            started.append((pid, os.getpgid(pid)))
            wait_started(str(tmp_path / f"{node}.log"), pid, 120)
        assert "Multi-node" not in (tmp_path / "worker.log").read_text()

        shell("query", timeout=240)
        one = one_index(shards, tmp_path, True)
        queries = tie_free(5, DIM, seed=32)
        # A probed list shorter than 10 leaves -1 past its answer.
        want = [([i for i, _ in one.search(q, 10, 1)] + [-1] * 10)[:10] for q in queries]
        np.testing.assert_array_equal(read_ivecs(str(tmp_path / "ids.ivecs")), want)

        pids = [pid for pid, _ in started]
        out = run_in(tmp_path, [sys.executable, "-c", SERVE.replace("{dim}", str(DIM)),
                                shards, f"127.0.0.1:{port}", json.dumps(pids),
                                os.path.dirname(node_helpers.__file__)], 240,
                     {**env, "RAY_AUTH_MODE": "token"})
        got = json.loads(out.strip().splitlines()[-1])
        assert len(set(got["every"])) == 2
        assert sorted(set(got["nodes"])) == sorted(got["every"])  # a shard on each node
        assert got["ids"] == [[i for i, _ in one.search([0.5] * DIM, 4, 2)]] * 3
        assert len(got["sockets"]) > 10
        assert [s for s in got["sockets"] if s[1] != "127.0.0.1" or s[2] not in (None,
                                                                            "127.0.0.1")] == []
    finally:
        try:
            for pid, group in reversed(started):  # the worker first, as the page says
                stop(pid, group)
        finally:
            shutil.rmtree(home, ignore_errors=True)
