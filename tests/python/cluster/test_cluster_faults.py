"""Bad input, killed actors, a removed node and vanished files: exact answers or one-line
errors, never a hang or a remote traceback."""
import os
import shutil
import signal
import threading
import time

import numpy as np
import pytest
import ray

from cluster.conftest import WORKER_ONLY, add_worker
from cluster_helpers import make_shards, one_index, same_bits, tie_free
from quorant_cluster import InProcessIndex, Manifest, ShardedIndex, ShardFileError

pytestmark = pytest.mark.timeout(600)

N, DIM = 120, 6
X = tie_free(N, DIM, seed=3)
QUERIES = tie_free(16, DIM, seed=4)


@pytest.fixture(scope="module", params=[False, "lists"], ids=["id-ranges", "whole-lists"])
def shards_dir(tmp_path_factory, request):
    return make_shards(str(tmp_path_factory.mktemp("faults")), X, 2, "eucl", clusters=4,
                       cluster_order=request.param, codes="pq4")


@pytest.fixture(scope="module")
def pair(shards_dir, serve, tmp_path_factory):
    return serve(shards_dir), one_index(shards_dir, tmp_path_factory.mktemp("one"), True)


def outcome(call):
    try:
        return "ok", call()
    except Exception as e:
        return type(e), str(e)


@pytest.mark.parametrize("call", [
    pytest.param(lambda i: i.search([0.5] * (DIM + 1), 3), id="query-too-long"),
    pytest.param(lambda i: i.search([], 3), id="empty-query"),
    pytest.param(lambda i: i.search("abcdef", 3), id="query-a-string"),
    pytest.param(lambda i: i.search([0.5] * DIM, 0), id="k-zero"),
    pytest.param(lambda i: i.search([0.5] * DIM, -4), id="k-negative"),
    pytest.param(lambda i: i.search([0.5] * DIM, 2.0), id="k-float"),
    pytest.param(lambda i: i.search([0.5] * DIM, 2, 0), id="nprobe-zero"),
    pytest.param(lambda i: i.search([0.5] * DIM, 2**31), id="k-past-32-bits"),
    pytest.param(lambda i: i.get_vector(-1), id="id-negative"),
    pytest.param(lambda i: i.get_vector(N), id="id-one-past-end"),
    pytest.param(lambda i: i.get_vector(2**31), id="id-past-32-bits"),
    pytest.param(lambda i: i.get_vector(1.0), id="id-float"),
])
def test_bad_input_gets_one_index_answer(pair, call):
    sharded, one = pair
    got, want = outcome(lambda: call(sharded)), outcome(lambda: call(one))
    assert "\n" not in str(got[1])
    if got[0] is TypeError:  # the module's conversion message spans lines and names an object
        assert want[0] is TypeError and got[1].startswith(want[1].split("\n")[0])
    else:
        assert got == want


@pytest.mark.parametrize("queries, k, shape", [
    pytest.param(np.empty((0, DIM), np.float32), 5, (0, 5), id="empty-batch"),
    pytest.param(QUERIES, 0, (16, 0), id="k-zero"),
    pytest.param(QUERIES, -2, (16, 0), id="k-negative"),
    pytest.param(QUERIES.astype(np.float64), 2, (16, 2), id="float64-rounded"),
])
def test_batch_edges(pair, queries, k, shape):
    ids, dists = pair[0].search_batch(queries, k)
    assert ids.shape == dists.shape == shape
    for r in range(len(queries)):
        # A probed list shorter than k (training is not seeded) leaves padding past the answer.
        want = pair[1].search(queries[r], k)
        assert list(zip(ids[r].tolist(), dists[r].tolist())) == \
            want + [(-1, float("inf"))] * (shape[1] - len(want))


@pytest.mark.parametrize("queries, exc, message", [
    pytest.param(QUERIES[:, :3], RuntimeError, f"Query dim=3 != index dim={DIM}",
                 id="wrong-dimension"),
    pytest.param(QUERIES[0], ValueError, "Queries must be a 2-D array, not 1-D.", id="one-row"),
])
def test_batch_refuses_in_one_line(pair, queries, exc, message):
    with pytest.raises(exc) as e:
        pair[0].search_batch(queries, 3)
    assert type(e.value) is exc and str(e.value) == message


@pytest.mark.parametrize("metric", ["euc", "cosine", None])
@pytest.mark.parametrize("call", [
    pytest.param(lambda i, metric: i.search(QUERIES[0], 3, 1, metric), id="search"),
    pytest.param(lambda i, metric: i.search_batch(QUERIES, 3, 1, metric), id="search_batch"),
])
def test_a_misspelt_metric_is_refused_naming_the_choices(pair, call, metric):
    """One index takes every string but "cos" as Euclidean; the sharded surface refuses."""
    with pytest.raises(ValueError) as e:
        call(pair[0], metric)
    assert str(e.value) == f'Metric must be "eucl" or "cos", not {metric!r}.'


def test_no_answer_within_the_timeout_raises_instead_of_hanging(shards_dir, serve):
    impatient = serve(shards_dir)
    impatient.timeout = 0.001
    many = np.repeat(QUERIES, 500, axis=0)
    with pytest.raises(TimeoutError, match=r"^No answer from the shards within 0.001 s.$"):
        impatient.search_batch(many, 10, 4)


def answers_during(sharded, disturb, settle, ask=None):
    """Runs queries (ask(), by default a batch) from a thread while disturb() runs, and on until
    settle() is true; returns every answer. Bounded: the thread stops after 60 s whatever
    happens."""
    answers, errors, stop = [], [], threading.Event()
    ask = ask or (lambda: sharded.search_batch(QUERIES, 5, 2))

    def stream():
        deadline = time.monotonic() + 60
        while not stop.is_set() and time.monotonic() < deadline:
            try:
                answers.append(ask())
            except Exception as e:
                errors.append(e)
                return

    t = threading.Thread(target=stream)
    t.start()
    time.sleep(0.3)
    disturb()
    deadline = time.monotonic() + 60
    while not settle() and time.monotonic() < deadline:
        time.sleep(0.2)
    time.sleep(0.5)
    stop.set()
    t.join(timeout=90)
    assert not t.is_alive() and not errors
    assert settle()
    return answers


def check_exact(answers, one):
    want = [[(i, d) for i, d in one.search(q, 5, 2)] for q in QUERIES]
    assert len(answers) > 2
    for ids, dists in answers:
        assert [list(zip(r.tolist(), d.tolist())) for r, d in zip(ids, dists)] == want


def test_killed_actor_restarts_and_answers_stay_exact(pair):
    sharded, one = pair
    before = sharded.process_info()[0]["pid"]
    answers = answers_during(sharded, lambda: os.kill(before, signal.SIGKILL),
                             lambda: sharded.process_info()[0]["pid"] != before)
    check_exact(answers, one)


@pytest.mark.parametrize("shape", ["batch", "one-query"])
def test_killed_actor_reloads_its_codes_and_answers_stay_exact(pair, shards_dir, shape):
    """The restarted actor maps the same verified codes file: the answers before, during and
    after the restart are the in-process answers over the same files, bit for bit."""
    sharded = pair[0]
    if shape == "batch":
        def ask(index):
            return index.search_codes_batch(QUERIES, 5, 2)
    else:
        def ask(index):
            found = [index.search_codes(q, 5, 2) for q in QUERIES[:4]]
            return (np.array([[i for i, _ in f] for f in found]),
                    np.array([[d for _, d in f] for f in found], dtype=np.float32))
    with InProcessIndex(shards_dir, threads=1) as local:
        want_ids, want_dists = ask(local)
    victim = sharded.process_info()[1]["pid"]
    answers = answers_during(sharded, lambda: os.kill(victim, signal.SIGKILL),
                             lambda: sharded.process_info()[1]["pid"] != victim,
                             lambda: ask(sharded))
    assert len(answers) > 2
    for ids, dists in answers:
        np.testing.assert_array_equal(ids, want_ids)
        assert same_bits(dists, want_dists)


def test_removed_node_moves_its_shards_and_answers_stay_exact(shards_dir, serve_once, pair,
                                                               ray_cluster):
    # Closed when the test ends, and reserving next to no CPU, so that the one worker node left
    # while the other is replaced always has room for the shards that move.
    sharded = serve_once(shards_dir, actor_options={"resources": {WORKER_ONLY: 1},
                                                    "num_cpus": 0.01})
    nodes = {n.node_id: n for n in ray_cluster.worker_nodes}
    node_id = sharded.process_info()[0]["node_id"]
    try:
        answers = answers_during(
            sharded, lambda: ray_cluster.remove_node(nodes[node_id], allow_graceful=False),
            lambda: sharded.process_info()[0]["node_id"] != node_id)
    finally:
        add_worker(ray_cluster)
        ray_cluster.wait_for_nodes(timeout=120)
    check_exact(answers, pair[1])


def test_a_restarted_actor_refuses_graph_queries_until_the_graphs_are_built_again(
        shards_dir, serve_once):
    """The graphs live in the actors' memory only: a restarted shard says it has none rather
    than answer without it, and building them again gives the same answers. Classic calls
    only: what is tested is the shards' memory, and an actor killed under a live compiled
    fan-out has been seen to abort the calling process inside Ray."""
    sharded = serve_once(shards_dir, fanout="classic")
    sharded.build_graphs(degree=8, ef_construction=16, seed=1)
    want = sharded.search_graph(QUERIES[0], 5)
    before = sharded.process_info()[1]["pid"]
    os.kill(before, signal.SIGKILL)
    deadline = time.monotonic() + 60
    while sharded.process_info()[1]["pid"] == before and time.monotonic() < deadline:
        time.sleep(0.2)
    for call in (lambda: sharded.search_graph(QUERIES[0], 5),
                 lambda: sharded.search_graph_batch(QUERIES, 5)):
        with pytest.raises(RuntimeError, match=r"^The graph is not built\.$"):
            call()
    sharded.build_graphs(degree=8, ef_construction=16, seed=1)  # one thread: the same graphs
    assert sharded.search_graph(QUERIES[0], 5) == want


def test_a_vanished_shard_file_fails_naming_it(shards_dir, serve, tmp_path):
    copy = str(tmp_path / "copy")
    shutil.copytree(os.path.dirname(shards_dir), copy)
    mpath = os.path.join(copy, "manifest.json")
    sharded = serve(mpath)
    sharded.search_batch(QUERIES, 3)
    gone = os.path.join(copy, Manifest.load(mpath).shards[1].vectors.name)
    os.remove(gone)
    os.kill(sharded.process_info()[1]["pid"], signal.SIGKILL)
    with pytest.raises(ShardFileError) as e:
        sharded.search_batch(QUERIES, 3)
    assert str(e.value) == f"Shard file is missing: {gone}"
    with pytest.raises(ShardFileError, match=f"^Shard file is missing: {gone}$"):
        ShardedIndex(mpath, num_cpus=0.1, timeout=60)


def test_a_damaged_shard_file_is_never_served(shards_dir, tmp_path):
    copy = str(tmp_path / "copy")
    shutil.copytree(os.path.dirname(shards_dir), copy)
    damaged = os.path.join(copy, Manifest.load(os.path.join(copy, "manifest.json"))
                           .shards[0].index.name)
    with open(damaged, "r+b") as f:
        f.seek(20)
        f.write(b"\x55")
    with pytest.raises(ShardFileError, match=f"^Shard file does not match its checksum: "
                                             f"{damaged}$"):
        ShardedIndex(os.path.join(copy, "manifest.json"), num_cpus=0.1, timeout=60)
    assert ray.is_initialized()  # a refused client leaves the caller's cluster connection alone
