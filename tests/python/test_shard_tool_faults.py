"""The shard tools failing part-way, given values they cannot honour, or serving one
cluster-ordered shard: a failed command leaves the folder servable as it was, with nothing left
over; a refused value is refused before any work, in one line. No Ray needed."""
import dataclasses
import os
import pathlib
import re
import subprocess
import sys

import numpy as np
import pytest

from cluster_helpers import make_shards, tie_free, tie_heavy
from quorant_cluster import (InProcessIndex, Manifest, ManifestError, ShardFileError,
                             nearest_centroids, order_shards, train_shards)
from quorant_cluster import files

N, DIM = 41, 4
QUERIES = tie_free(6, DIM, seed=8)


def folder_state(directory):
    """Every name in the folder with its bytes."""
    return {p.name: p.read_bytes() for p in sorted(pathlib.Path(directory).iterdir())
            if p.is_file()}


def answers(mpath):
    with InProcessIndex(mpath, threads=1) as idx:
        return idx.search_batch(QUERIES, 5, 2)


def fail_writing(monkeypatch, part, error):
    """Every write to a file whose name contains part raises error (a full disk, Ctrl-C)."""
    real = files.ReplacingFile.write

    def write(self, data):
        if part in os.path.basename(self.path):
            raise error
        real(self, data)

    monkeypatch.setattr(files.ReplacingFile, "write", write)


DISK_FULL = ShardFileError("Write failed: No space left on device")


@pytest.fixture
def trained(tmp_path):
    return make_shards(str(tmp_path), tie_free(N, DIM, seed=5), 2, "eucl", clusters=3)


# A failed re-train or order

@pytest.mark.parametrize("cluster_order, layout", [(False, "ids"), (True, "ids"),
                                                   (False, "lists")],
                         ids=["id-order", "cluster-order", "whole-lists"])
@pytest.mark.parametrize("part, error", [
    pytest.param("shard-001", DISK_FULL, id="second-shard-disk-full"),
    pytest.param("shard-001", KeyboardInterrupt(), id="second-shard-ctrl-c"),
    pytest.param("manifest.json", DISK_FULL, id="manifest-disk-full"),
])
def test_a_failed_retrain_leaves_the_trained_folder_as_it_was(trained, monkeypatch,
                                                              cluster_order, layout, part,
                                                              error):
    folder = os.path.dirname(trained)
    before, served = folder_state(folder), answers(trained)
    fail_writing(monkeypatch, part, error)
    with pytest.raises(type(error)):
        train_shards(trained, 4, epochs=2, cluster_order=cluster_order, layout=layout)
    monkeypatch.undo()
    assert folder_state(folder) == before
    assert all(np.array_equal(a, b) for a, b in zip(answers(trained), served))


def test_retraining_names_new_index_files_and_removes_the_old(trained):
    folder = os.path.dirname(trained)
    old = {s.index.name for s in Manifest.load(trained).shards}
    new = {s.index.name for s in train_shards(trained, 4, epochs=2).shards}
    assert not old & new
    assert not old & set(os.listdir(folder)) and new <= set(os.listdir(folder))


@pytest.mark.parametrize("part, error", [
    pytest.param("shard-001", DISK_FULL, id="second-shard-vectors"),
    pytest.param("-clustered.ivf", DISK_FULL, id="index-after-vectors-and-ids"),
    pytest.param("shard-001", KeyboardInterrupt(), id="ctrl-c"),
    pytest.param("manifest.json", DISK_FULL, id="manifest"),
])
def test_a_failed_order_leaves_no_copies(trained, monkeypatch, part, error):
    folder = os.path.dirname(trained)
    before = folder_state(folder)
    fail_writing(monkeypatch, part, error)
    with pytest.raises(type(error)):
        order_shards(trained)
    monkeypatch.undo()
    assert folder_state(folder) == before
    assert order_shards(trained).cluster_ordered


# Values refused before any work

def cli(*args, timeout=60):
    try:
        return subprocess.run([sys.executable, "-m", "quorant_cluster", *map(str, args)],
                              capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        pytest.fail(f"still running after {timeout} s (killed)")


def test_negative_epochs_are_refused_before_any_work(trained):
    folder = os.path.dirname(trained)
    before = folder_state(folder)
    with pytest.raises(ValueError, match=r"^Epochs must be at least 0, not -3\.$"):
        train_shards(trained, 3, epochs=-3)
    r = cli("train", trained, "--clusters", 3, "--epochs", -3)
    assert r.returncode == 2 and "--epochs: must be at least 0, not -3" in r.stderr
    assert folder_state(folder) == before
    assert Manifest.load(trained).index.epochs == 4


@pytest.mark.parametrize("timeout", ["0", "-5", "nan", "inf"])
def test_a_timeout_no_wait_can_meet_is_refused_before_any_work(trained, timeout):
    folder = os.path.dirname(trained)
    before = folder_state(folder)
    message = f"Timeout must be a finite number of seconds > 0, not {float(timeout)!r}."
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        train_shards(trained, 3, epochs=1, timeout=float(timeout))
    r = cli("train", trained, "--clusters", 3, "--timeout", timeout)
    assert (r.returncode, r.stderr) == (1, f"error: {message}\n")
    assert folder_state(folder) == before


def first_vectors(m, **change):
    m.shards[0] = dataclasses.replace(m.shards[0], vectors=dataclasses.replace(
        m.shards[0].vectors, **change))


def index_info(m, **change):
    m.index = dataclasses.replace(m.index, **change)


@pytest.mark.parametrize("change", [
    pytest.param(lambda m: index_info(m, epochs=-3), id="negative-epochs"),
    pytest.param(lambda m: index_info(m, clusters=0), id="no-clusters"),
    pytest.param(lambda m: index_info(m, simd=1), id="simd-not-a-bool"),
    pytest.param(lambda m: setattr(m, "dimension", 2**31), id="dimension-past-32-bits"),
    pytest.param(lambda m: setattr(m, "source_path", ""), id="empty-source-path"),
    pytest.param(lambda m: first_vectors(m, name="../x.fvecs"), id="file-outside-the-folder"),
    pytest.param(lambda m: first_vectors(m, sha256="x" * 64), id="checksum-not-hex"),
    pytest.param(lambda m: first_vectors(m, size=1), id="size-not-the-count"),
])
def test_a_manifest_that_load_refuses_is_never_saved(trained, change):
    m = Manifest.load(trained)
    before = pathlib.Path(trained).read_bytes()
    change(m)
    with pytest.raises(ManifestError, match=f"^Refusing to write an invalid manifest {trained}: "):
        m.save(trained)
    assert pathlib.Path(trained).read_bytes() == before


BAD_METRICS = [pytest.param(m, id=repr(m)) for m in ["euc", "EUCL", "cosine", "", None]]


@pytest.mark.parametrize("metric", BAD_METRICS)
@pytest.mark.parametrize("call", [
    pytest.param(lambda mpath, metric: nearest_centroids(np.eye(2, DIM, dtype=np.float32),
                                                         QUERIES, metric), id="nearest_centroids"),
    pytest.param(lambda mpath, metric: train_shards(mpath, 3, metric=metric), id="train_shards"),
    pytest.param(lambda mpath, metric: InProcessIndex(mpath).search(QUERIES[0], 3, 1, metric),
                 id="in-process-search"),
    pytest.param(lambda mpath, metric: InProcessIndex(mpath).search_batch(QUERIES, 3, 1, metric),
                 id="in-process-search_batch"),
])
def test_a_misspelt_metric_is_refused_naming_the_choices(trained, call, metric):
    before = folder_state(os.path.dirname(trained))
    with pytest.raises(ValueError) as e:
        call(trained, metric)
    assert str(e.value) == f'Metric must be "eucl" or "cos", not {metric!r}.'
    assert folder_state(os.path.dirname(trained)) == before


@pytest.mark.parametrize("command", [
    pytest.param(lambda m, q, out: ["train", m, "--clusters", 3], id="train"),
    pytest.param(lambda m, q, out: ["query", m, q, out, "--in-process"], id="query"),
])
def test_command_line_refuses_a_misspelt_metric(trained, tmp_path, command):
    q = str(tmp_path / "q.fvecs")
    files.write_fvecs(q, QUERIES)
    before = folder_state(os.path.dirname(trained))
    r = cli(*command(trained, q, tmp_path / "ids.ivecs"), "--metric", "euclid")
    assert r.returncode == 2
    assert r.stderr.splitlines()[-1].endswith(
        """argument --metric: Metric must be "eucl" or "cos", not 'euclid'.""")
    assert folder_state(os.path.dirname(trained)) == before
    assert not (tmp_path / "ids.ivecs").exists()


# One cluster-ordered shard served in-process

@pytest.mark.parametrize("metric", ["eucl", "cos"])
@pytest.mark.parametrize("data", [tie_heavy, tie_free], ids=["integer", "tie-free"])
def test_one_cluster_ordered_shard_batch_answers_as_search(tmp_path, metric, data):
    """Ties inside the top k come in global id order, as search() gives them, not by position."""
    x = data(300, DIM, seed=2)
    mpath = make_shards(str(tmp_path), x, 1, metric, clusters=5, cluster_order=True)
    queries = np.vstack([x[:20], tie_free(10, DIM, seed=3)])
    with InProcessIndex(mpath, threads=2) as idx:
        ids, dists = idx.search_batch(queries, 10, 2, metric)
        for r, q in enumerate(queries):
            got = idx.search(q, 10, 2, metric)
            assert list(zip(ids[r].tolist(), dists[r].tolist())) == got
