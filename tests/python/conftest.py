"""Shared fixtures: small indexes whose answers fit on paper, and a reader for native stdout."""
import os
import struct
import subprocess
import sys
import textwrap

import pytest

import quorant
from quorant_cluster.util import flush_native_stdout


@pytest.fixture
def native_out(capfd):
    """Returns a function that yields the native stdout written since the last call."""

    def read():
        flush_native_stdout()
        return capfd.readouterr().out

    read()
    return read


@pytest.fixture
def empty_index(native_out):
    idx = quorant.VectorIndex()
    native_out()
    return idx


@pytest.fixture
def three_vectors(native_out):
    """Ids 0, 1, 2 at (0, 0), (3, 4), (1, 1)."""
    idx = quorant.VectorIndex()
    for v in ([0.0, 0.0], [3.0, 4.0], [1.0, 1.0]):
        idx.add_vector(v)
    native_out()
    return idx


def ivf_bytes(centroids, lists, dim=None, magic=b"QRNT", version=1):
    """An .ivf file: header, centroids, then one length-prefixed id list per cluster."""
    dim = len(centroids[0]) if dim is None else dim
    out = magic + struct.pack("<Hii", version, len(centroids), dim)
    for c in centroids:
        out += struct.pack(f"<{len(c)}f", *c)
    for ids in lists:
        out += struct.pack(f"<i{len(ids)}i", len(ids), *ids)
    return out


def read_ivf(data):
    """(centroids, lists) of a well-formed .ivf file, as ivf_bytes would take them."""
    c, d = struct.unpack_from("<ii", data, 6)
    at = 14
    centroids = []
    for _ in range(c):
        centroids.append(list(struct.unpack_from(f"<{d}f", data, at)))
        at += 4 * d
    lists = []
    for _ in range(c):
        (n,) = struct.unpack_from("<i", data, at)
        lists.append(list(struct.unpack_from(f"<{n}i", data, at + 4)))
        at += 4 + 4 * n
    return centroids, lists


def pyenv_interpreter(minor):
    """Path of a pyenv-provided python3.<minor>, or None."""
    roots = [os.environ.get("PYENV_ROOT"), os.path.expanduser("~/.pyenv")]
    for root in filter(None, roots):
        versions = os.path.join(root, "versions")
        if not os.path.isdir(versions):
            continue
        for name in sorted(os.listdir(versions)):
            exe = os.path.join(versions, name, "bin", f"python3.{minor}")
            if name.startswith(f"3.{minor}.") and os.access(exe, os.X_OK):
                return exe
    return None


def run_isolated(code, *args, timeout=60, text=True):
    """Runs `code` in a fresh interpreter, so that a crash or a hang fails the test instead of
    ending or freezing the test run. Returns the CompletedProcess, its output as str (or bytes
    when not `text`); a run that outlives `timeout` seconds is killed and fails the test."""
    try:
        return subprocess.run([sys.executable, "-c", textwrap.dedent(code), *map(str, args)],
                              capture_output=True, text=text, timeout=timeout)
    except subprocess.TimeoutExpired:
        pytest.fail(f"still running after {timeout} s (killed)")
