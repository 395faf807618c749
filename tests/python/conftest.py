"""Shared fixtures: small indexes whose answers fit on paper, and a reader for native stdout.
Shared helpers that are not fixtures live in *_helpers.py."""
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
