"""The client's lifetime and waits: bounded timeouts, connecting to clusters that refuse or never
answer, a token-protected head, local mode beside another cluster, closing, retries of a call
that kills its actor, abandoned batches, shards that cannot be placed, and integer ids of any
kind."""
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import textwrap
import threading
import time

import numpy as np
import pytest
import ray
from ray.util.scheduling_strategies import NodeAffinitySchedulingStrategy

from cluster.conftest import ACTOR_CPUS
from cluster.test_cluster_cli import LOOPBACK, cli, descendants, free_port, listening_addresses
from cluster_helpers import make_shards, one_index, tie_free, write_vectors
from quorant_cluster import Manifest, ShardedIndex, ShardPlacementError
from quorant_cluster.client import ClusterUnavailableError, check_versions, connect
from quorant_cluster.files import read_ivecs

pytestmark = pytest.mark.timeout(600)

N, DIM = 90, 4
X = tie_free(N, DIM, seed=21)
QUERIES = tie_free(6, DIM, seed=22)
TOKEN = "a3f1c0de5eed0123456789abcdef0123"


@pytest.fixture(scope="module")
def shards_dir(tmp_path_factory):
    return make_shards(str(tmp_path_factory.mktemp("client")), X, 2, "eucl", clusters=3)


@pytest.fixture(scope="module")
def one(shards_dir, tmp_path_factory):
    return one_index(shards_dir, tmp_path_factory.mktemp("one"), True)


@pytest.fixture(scope="module")
def sharded(shards_dir, serve):
    """One index for the tests that neither close it nor disturb its actors."""
    return serve(shards_dir)


def answers(index):
    return [index.search(q.tolist(), 5, 3) for q in QUERIES]


def clean_env(home, **extra):
    """This environment without Ray's address and authentication settings, with home as HOME
    (so no ~/.ray/auth_token is found unless the test writes one there)."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("RAY_AUTH") and k not in ("RAY_ADDRESS", "RAY_TMPDIR")}
    return {**env, "HOME": str(home), **extra}


def run_child(code, env, timeout=180):
    """Runs code in a fresh interpreter; its last stdout line, parsed as JSON."""
    r = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env,
                       capture_output=True, text=True, timeout=timeout)
    assert r.returncode == 0, r.stderr[-2000:]
    return json.loads(r.stdout.strip().splitlines()[-1])


# -- timeouts --------------------------------------------------------------------------------

BAD_TIMEOUTS = [
    pytest.param(0, id="zero"),
    pytest.param(0.0, id="zero-float"),
    pytest.param(-5, id="negative"),
    pytest.param(-1, id="minus-one"),
    pytest.param(None, id="none"),
    pytest.param(float("inf"), id="inf"),
    pytest.param(float("nan"), id="nan"),
    pytest.param("10", id="string"),
    pytest.param(True, id="bool"),
    pytest.param(10**400, id="past-float-range"),
]


@pytest.mark.parametrize("timeout", BAD_TIMEOUTS)
def test_timeouts_must_be_finite_and_positive(shards_dir, sharded, timeout):
    """Refused before anything waits: a zero timeout could never connect or place a shard."""
    message = f"Timeout must be a finite number of seconds > 0, not {timeout!r}."
    with pytest.raises(ValueError) as e:
        ShardedIndex(shards_dir, num_cpus=ACTOR_CPUS, timeout=timeout)
    assert str(e.value) == message
    with pytest.raises(ValueError) as e:
        connect("127.0.0.1:1", timeout=timeout)
    assert str(e.value) == message
    before = sharded.timeout
    with pytest.raises(ValueError) as e:
        sharded.timeout = timeout
    assert str(e.value) == message and sharded.timeout == before


@pytest.mark.parametrize("timeout", ["0", "-5", "-1", "nan", "inf"])
def test_command_line_refuses_bad_timeouts_in_one_line(shards_dir, tmp_path, timeout):
    q = write_vectors(tmp_path / "q.fvecs", QUERIES)
    r = cli("query", shards_dir, q, tmp_path / "ids.ivecs", "--timeout", timeout,
            "--address", "127.0.0.1:1", timeout=120)
    assert r.returncode == 1
    assert r.stderr == (f"error: Timeout must be a finite number of seconds > 0, not "
                        f"{float(timeout)!r}.\n")
    assert not (tmp_path / "ids.ivecs").exists()


# -- connecting ------------------------------------------------------------------------------


@pytest.fixture
def silent_listener():
    """A TCP port that accepts connections and never says a word."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        s.listen(16)
        yield f"127.0.0.1:{s.getsockname()[1]}"


def test_a_listener_that_is_not_ray_fails_within_the_timeout(shards_dir, silent_listener,
                                                             tmp_path):
    q = write_vectors(tmp_path / "q.fvecs", QUERIES)
    r = cli("query", shards_dir, q, tmp_path / "ids.ivecs", "--timeout", 3,
            "--address", silent_listener, timeout=120)
    assert r.returncode == 1
    assert r.stderr.splitlines()[-1] == (f"error: No Ray cluster answered at "
                                         f"{silent_listener} within 3.0 s.")


@pytest.mark.parametrize("metadata, fault", [
    pytest.param('{"ray_version": "0.0.1", "python_version": "%s"}', "Ray", id="ray-version"),
    pytest.param('{"ray_version": "%s", "python_version": "2.7.18"}', "Python",
                 id="python-version"),
])
def test_a_version_mismatch_is_refused_in_one_line(metadata, fault):
    import platform

    other = platform.python_version() if fault == "Ray" else ray.__version__
    with pytest.raises(ClusterUnavailableError) as e:
        check_versions("127.0.0.1:6390", metadata % other)
    assert str(e.value).startswith("Ray at 127.0.0.1:6390 does not match this process (Ray ")
    assert "\n" not in str(e.value)


@pytest.fixture(scope="module")
def token_head():
    """A one-CPU head on 127.0.0.1 that requires TOKEN, started as the docs tell an operator to
    start one, with a temporary folder and home of its own; stopped by its pid at the end."""
    home = tempfile.mkdtemp(prefix="qc-head-")
    port = free_port()
    env = clean_env(home, RAY_ENABLE_WINDOWS_OR_OSX_CLUSTER="0", RAY_AUTH_MODE="token",
                    RAY_AUTH_TOKEN=TOKEN)
    ray_cli = os.path.join(os.path.dirname(sys.executable), "ray")
    with open(os.path.join(home, "head.log"), "w") as log:
        head = subprocess.Popen(
            [ray_cli, "start", "--head", "--block", "--node-ip-address=127.0.0.1",
             f"--port={port}", "--num-cpus=1", "--include-dashboard=false",
             "--disable-usage-stats", f"--temp-dir={home}/ray"],
            env=env, stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
    try:
        address = f"127.0.0.1:{port}"
        # Ready once a driver holding the token can join: bounded by the child's timeout.
        run_child(f"""
            import json, os, ray
            ray.init(address="{address}", log_to_driver=False)
            print(json.dumps(ray.cluster_resources().get("CPU")))
            """, env, timeout=120)
        yield address, head, home
    finally:
        head.send_signal(signal.SIGTERM)
        try:
            head.wait(timeout=90)
        except subprocess.TimeoutExpired:
            os.killpg(head.pid, signal.SIGKILL)  # the head's own process group only
            head.wait(timeout=30)
        shutil.rmtree(home, ignore_errors=True)


def test_the_token_head_listens_on_loopback_only(token_head):
    listening = listening_addresses(descendants(token_head[1].pid))
    assert len(listening) > 3
    assert [a for a in listening if a[0] not in LOOPBACK] == []


@pytest.mark.parametrize("token_in, expect", [
    pytest.param("environment", None, id="token-in-environment"),
    pytest.param("home-file", None, id="token-in-home-file"),
    pytest.param("none", "error: Ray at {a} requires an authentication token and this client "
                 "has none (set RAY_AUTH_TOKEN or RAY_AUTH_TOKEN_PATH, or put it in "
                 "~/.ray/auth_token).", id="no-token"),
    pytest.param("wrong", "error: Ray at {a} refused this client's authentication token.",
                 id="wrong-token"),
])
def test_a_token_protected_cluster_is_joined_with_its_token(token_head, shards_dir, one,
                                                           tmp_path, token_in, expect):
    address = token_head[0]
    extra = {}
    if token_in == "environment":
        extra["RAY_AUTH_TOKEN"] = TOKEN
    elif token_in == "wrong":
        extra["RAY_AUTH_TOKEN"] = "0" * 32
    elif token_in == "home-file":
        os.makedirs(tmp_path / ".ray")
        (tmp_path / ".ray" / "auth_token").write_text(TOKEN)
    q = write_vectors(tmp_path / "q.fvecs", QUERIES)
    r = cli("query", shards_dir, q, tmp_path / "ids.ivecs", "-k", 5, "--nprobe", 3,
            "--num-cpus", ACTOR_CPUS, "--timeout", 60, "--address", address,
            env=clean_env(tmp_path, **extra))
    if expect is None:
        assert r.returncode == 0, r.stderr
        want = [[i for i, _ in one.search(row, 5, 3)] for row in QUERIES]
        np.testing.assert_array_equal(read_ivecs(str(tmp_path / "ids.ivecs")), want)
    else:
        assert r.returncode == 1
        assert r.stderr.splitlines()[-1] == expect.format(a=address)
        assert not (tmp_path / "ids.ivecs").exists()


LOCAL_CHILD = """
    import json, ray
    from quorant_cluster import ShardedIndex
    index = ShardedIndex({manifest!r}, num_cpus=0.1, timeout=120)
    gcs = ray.get_runtime_context().gcs_address
    ids, _ = index.search_batch([[0.0] * {dim}], 3)
    index.close()
    print(json.dumps([gcs, ids.tolist(), ray.is_initialized()]))
"""


def test_local_mode_starts_its_own_cluster_beside_another(ray_cluster, shards_dir, one,
                                                          tmp_path):
    # Ray's temporary folder names the session's cluster as the machine's current one. The
    # folder is short: Ray's socket paths inside it must fit a Unix socket name.
    tmp = tempfile.mkdtemp(prefix="qc-")
    try:
        os.makedirs(os.path.join(tmp, "ray"))
        with open(os.path.join(tmp, "ray", "ray_current_cluster"), "w") as f:
            f.write(ray_cluster.address)
        gcs, ids, connected = run_child(LOCAL_CHILD.format(manifest=shards_dir, dim=DIM),
                                        clean_env(tmp_path, RAY_TMPDIR=tmp))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    assert gcs != ray_cluster.address and gcs.startswith("127.0.0.1:")
    assert ids == [[i for i, _ in one.search([0.0] * DIM, 3)]]
    assert connected is False  # close() stopped the cluster the client started


FAILED_CHILD = """
    import json, ray
    from quorant_cluster import ShardedIndex
    try:
        ShardedIndex({manifest!r}, timeout=120, **{kwargs!r})
        outcome = "ok"
    except Exception as e:
        outcome = type(e).__name__ + ": " + str(e)
    print(json.dumps([outcome, ray.is_initialized()]))
"""


@pytest.mark.parametrize("kwargs, outcome", [
    pytest.param({"num_cpus": -1}, "ValueError", id="negative-cpus"),
    pytest.param({"actor_options": {"no_such_option": 1}}, "ValueError", id="unknown-option"),
    pytest.param({"num_cpus": 64}, "ShardPlacementError: The cluster has room for 0 of 2 "
                 "shards: each asks for 64 CPU", id="too-many-cpus-after-starting"),
])
def test_a_failed_constructor_stops_what_it_started(shards_dir, tmp_path, kwargs, outcome):
    tmp = tempfile.mkdtemp(prefix="qc-")
    try:
        got, connected = run_child(FAILED_CHILD.format(manifest=shards_dir, kwargs=kwargs),
                                   clean_env(tmp_path, RAY_TMPDIR=tmp))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    assert got.startswith(outcome) and "\n" not in got
    assert connected is False


# -- closing ---------------------------------------------------------------------------------


@pytest.mark.parametrize("call", [
    pytest.param(lambda i: i.search(QUERIES[0].tolist(), 3), id="search"),
    pytest.param(lambda i: i.search_batch(QUERIES, 3), id="search_batch"),
    pytest.param(lambda i: i.search_batch(QUERIES[:0], 3), id="empty-batch"),
    pytest.param(lambda i: i.get_vector(1), id="get_vector"),
    pytest.param(lambda i: i.process_info(), id="process_info"),
])
def test_a_closed_index_refuses_every_call_and_leaves_the_callers_ray(shards_dir, serve_once,
                                                                       call):
    index = serve_once(shards_dir)
    pids = [p["pid"] for p in index.process_info()]
    index.close()
    index.close()  # closing twice is harmless
    with pytest.raises(RuntimeError) as e:
        call(index)
    assert str(e.value) == "This ShardedIndex is closed."
    assert ray.is_initialized() and ray.get(ray.put(7), timeout=60) == 7
    deadline = time.monotonic() + 60
    while any(map(_is_running, pids)) and time.monotonic() < deadline:
        time.sleep(0.1)
    assert not any(map(_is_running, pids))  # the actors' processes end


def _is_running(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] not in "ZX"
    except OSError:
        return False


# -- retries and abandoned calls -------------------------------------------------------------


class KillsItsActor:
    """A query whose unpickling ends the process that receives it: every try kills the actor."""

    def __reduce__(self):
        return (os._exit, (17,))


def test_a_call_that_kills_its_actor_fails_after_bounded_retries(shards_dir, serve_once, one):
    index = serve_once(shards_dir)
    with pytest.raises(RuntimeError) as e:
        index.search(KillsItsActor(), 3)
    name = Manifest.load(shards_dir).shards[0].vectors.name
    assert str(e.value) == f"Shard 0 ({name}) died answering this call, also when it was retried."
    assert answers(index) == answers(one)  # the restarted actors serve again


@pytest.fixture(scope="module")
def heavy_dir(tmp_path_factory):
    """Shards that take minutes to scan exhaustively for a large batch."""
    x = tie_free(100_000, 128, seed=5)
    return make_shards(str(tmp_path_factory.mktemp("heavy")), x, 2)


def test_an_abandoned_batch_does_not_delay_the_next_call(heavy_dir, serve_once):
    index = serve_once(heavy_dir)
    many = tie_free(100_000, 128, seed=6)
    index.timeout = 0.5
    with pytest.raises(TimeoutError, match=r"^No answer from the shards within 0.5 s.$"):
        index.search_batch(many, 1)
    # The abandoned batch would hold each actor for minutes; the next call waits behind at most
    # one block of it.
    index.timeout = 20
    ids, _ = index.search_batch(many[:2], 1)
    assert ids.shape == (2, 1)


# -- placement -------------------------------------------------------------------------------


@pytest.mark.parametrize("options, message", [
    pytest.param({"num_cpus": 2}, "The cluster has room for 0 of 2 shards: each asks for 2 "
                 "CPU, and its 3 nodes have 3 CPU.", id="no-node-big-enough"),
    pytest.param({"num_cpus": 0.1, "actor_options": {"resources": {"gpu_box": 1}}},
                 "The cluster has room for 0 of 2 shards: each asks for 0.1 CPU, 1 gpu_box, "
                 "and its 3 nodes have 3 CPU, 0 gpu_box.", id="missing-resource"),
])
def test_shards_that_cannot_be_placed_are_refused_at_once(shards_dir, options, message):
    with pytest.raises(ShardPlacementError) as e:
        ShardedIndex(shards_dir, timeout=60, **options)
    assert str(e.value) == message


def test_shards_left_unplaced_are_reported_after_the_timeout(shards_dir, ray_cluster):
    head = ray_cluster.head_node.node_id
    pinned = {"scheduling_strategy": NodeAffinitySchedulingStrategy(head, soft=False)}
    with pytest.raises(ShardPlacementError) as e:
        ShardedIndex(shards_dir, num_cpus=0.6, timeout=5, actor_options=pinned)
    assert str(e.value).startswith("Not every shard started within 5.0 s: each asks for "
                                   "0.6 CPU; the cluster has ")
    assert str(e.value).endswith(" CPU free of 3 CPU.")


# -- ids -------------------------------------------------------------------------------------


class Index:
    def __init__(self, i):
        self.i = i

    def __index__(self):
        return self.i


@pytest.mark.parametrize("gid", [
    pytest.param(np.int64(N - 1), id="numpy-int64-last"),
    pytest.param(np.int32(N // 2), id="numpy-int32-first-of-shard-1"),
    pytest.param(np.uint16(3), id="numpy-uint16-shard-0"),
    pytest.param(Index(N - 2), id="dunder-index"),
])
def test_get_vector_takes_any_integer(sharded, one, gid):
    assert sharded.get_vector(gid) == one.get_vector(int(gid))


def test_get_vector_takes_the_ids_search_batch_returns(sharded, one):
    ids, _ = sharded.search_batch(QUERIES, N, 3)  # every list: every id once
    assert sorted(ids[0].tolist()) == list(range(N))
    for gid in ids[0]:
        assert sharded.get_vector(gid) == one.get_vector(int(gid))


def test_queries_while_another_thread_closes_end_in_answers_or_the_closed_error(shards_dir,
                                                                                serve_once, one):
    index = serve_once(shards_dir)
    want, outcomes = answers(one), []

    def stream():
        for _ in range(200):
            try:
                outcomes.append(answers(index) == want)
            except RuntimeError as e:
                outcomes.append(str(e))
                return

    t = threading.Thread(target=stream)
    t.start()
    index.close()
    t.join(timeout=120)
    assert not t.is_alive()
    assert set(outcomes) <= {True, "This ShardedIndex is closed."} and outcomes
