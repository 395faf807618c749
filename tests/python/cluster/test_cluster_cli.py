"""The command line from one .fvecs file to ids on the session's cluster, its one-line errors
and exit codes, and a cluster that listens on loopback only."""
import os
import shutil
import subprocess
import sys

import numpy as np
import pytest

from cluster_helpers import one_index, tie_free, write_vectors
from node_helpers import descendants, free_port
from process_helpers import socket_inodes
from quorant_cluster import Manifest
from quorant_cluster.files import read_fvecs, read_ivecs

pytestmark = pytest.mark.timeout(600)

N, DIM = 150, 5


def cli(*args, timeout=180, env=None):
    return subprocess.run([sys.executable, "-m", "quorant_cluster", *map(str, args)],
                          capture_output=True, text=True, timeout=timeout, env=env)


@pytest.fixture(scope="module")
def trained(tmp_path_factory):
    d = tmp_path_factory.mktemp("cli")
    src = write_vectors(d / "base.fvecs", tie_free(N, DIM, seed=11))
    queries = write_vectors(d / "queries.fvecs", tie_free(9, DIM, seed=12))
    out = d / "shards"
    r = cli("split", src, out, "--shards", 3)
    assert r.returncode == 0, r.stderr
    assert r.stdout == f"Wrote 3 shards of {N} vectors (dim={DIM}): {out}/manifest.json\n"
    r = cli("train", out / "manifest.json", "--clusters", 4, "--epochs", 3)
    assert r.returncode == 0, r.stderr
    return out, queries


def test_query_writes_one_index_ids(trained, ray_cluster, tmp_path):
    out, queries = trained
    r = cli("query", out / "manifest.json", queries, tmp_path / "ids.ivecs", "-k", 7,
            "--nprobe", 2, "--batch", 4, "--num-cpus", 0.1, "--address", ray_cluster.address)
    assert r.returncode == 0, r.stderr
    one = one_index(str(out / "manifest.json"), tmp_path, True)
    q = read_fvecs(queries)
    want = [[i for i, _ in one.search(row, 7, 2)] for row in q]
    np.testing.assert_array_equal(read_ivecs(str(tmp_path / "ids.ivecs")), want)


def copy_of(trained, tmp_path):
    shutil.copytree(trained[0], tmp_path / "s")
    return tmp_path / "s"


@pytest.mark.parametrize("case", ["missing-shard", "checksum", "dimension", "no-cluster",
                                  "missing-input"])
def test_errors_are_one_line_with_exit_code(trained, ray_cluster, tmp_path, case):
    d = copy_of(trained, tmp_path)
    queries, address = trained[1], ray_cluster.address
    if case == "missing-shard":
        gone = Manifest.load(str(d / "manifest.json")).shards[2].vectors.name
        os.remove(d / gone)
        expect = f"error: Shard file is missing: {d}/{gone}"
    elif case == "checksum":
        damaged = Manifest.load(str(d / "manifest.json")).shards[1].index.name
        with open(d / damaged, "r+b") as f:
            f.write(b"X")
        expect = f"error: Shard file does not match its checksum: {d}/{damaged}"
    elif case == "dimension":
        queries = write_vectors(tmp_path / "q3.fvecs", np.ones((2, 3)))
        expect = f"error: Queries in {queries} have dimension 3, the shards {DIM}."
    elif case == "no-cluster":
        address = f"127.0.0.1:{free_port()}"
        expect = f"error: No Ray cluster at {address}: nothing listens there."
    else:
        r = cli("split", tmp_path / "none.fvecs", tmp_path / "out", "--shards", 2)
        assert (r.returncode, r.stderr) == (1, f"error: No such .fvecs file: "
                                               f"{tmp_path}/none.fvecs\n")
        return
    r = cli("query", d / "manifest.json", queries, tmp_path / "ids.ivecs", "--num-cpus", 0.1,
            "--address", address, "--timeout", 60)
    assert r.returncode == 1
    assert r.stderr.splitlines()[-1] == expect


def listening_addresses(pids):
    """(ip hex, port) of every listening TCP socket held by one of pids."""
    inodes = socket_inodes(pids)
    found = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if fields[3] == "0A" and fields[9] in inodes:  # 0A: LISTEN
                    ip, port = fields[1].split(":")
                    found.append((ip, int(port, 16)))
    return found


LOOPBACK = {"0100007F", "0000000000000000FFFF00000100007F", "00000000000000000000000001000000"}


def test_cluster_listens_on_loopback_only(ray_cluster, serve, trained):
    serve(str(trained[0] / "manifest.json"))  # workers with actors listen too
    listening = listening_addresses(descendants(os.getpid()))
    assert len(listening) > 5
    assert [a for a in listening if a[0] not in LOOPBACK] == []
