"""Cluster-ordered shards and in-process serving, no Ray: the rewritten files, their id maps,
and answers bit for bit one VectorIndex's over the whole file."""
import dataclasses
import json
import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest

from cluster_helpers import make_shards, one_index, one_index_batch, queries_for, same_bits, \
    tie_free, tie_heavy, union_lists, write_vectors
from quorant_cluster import InProcessIndex, Manifest, ManifestError, ShardFileError, \
    order_shards, split_fvecs, train_shards
from quorant_cluster import files, order
from quorant_cluster.files import read_ivf, read_ivecs, write_ivf
from quorant_cluster.manifest import FileEntry
from quorant_cluster.order import cluster_permutation
from quorant_cluster.serve import merge_answers

N, DIM, CLUSTERS = 203, 8, 6  # five shards of 41 leave 39 for the last

# (shards, data, training metric or None, simd, K-Means sample, cluster order)
DEPLOYMENTS = [
    pytest.param((1, "tie-free", "eucl", True, None, True), id="S1-ordered-simd"),
    pytest.param((2, "ties", None, False, None, False), id="S2-untrained-ties-plain"),
    pytest.param((2, "tie-free", "cos", False, None, True), id="S2-ordered-cos-plain"),
    pytest.param((3, "tie-free", "eucl", True, 120, True), id="S3-ordered-sample-simd"),
    pytest.param((3, "tie-free", "eucl", False, None, False), id="S3-id-order-plain"),
    pytest.param((5, "tie-free", "cos", True, 90, True), id="S5-ordered-sample-cos-simd"),
    pytest.param((5, "tie-free", "eucl", False, None, True), id="S5-ordered-uneven-plain"),
    pytest.param((5, "ties", None, True, None, False), id="S5-untrained-ties-simd"),
]


@pytest.fixture(scope="module", params=DEPLOYMENTS)
def deployment(request, tmp_path_factory):
    shards, data, train, simd, sample, ordered = request.param
    x = (tie_free if data == "tie-free" else tie_heavy)(N, DIM, seed=shards)
    mpath = make_shards(str(tmp_path_factory.mktemp("d")), x, shards, train, CLUSTERS, sample,
                        simd, cluster_order=ordered)
    assert Manifest.load(mpath).cluster_ordered == ordered
    with InProcessIndex(mpath, simd=simd, threads=2) as local:
        yield local, one_index(mpath, tmp_path_factory.mktemp("one"), simd), \
            queries_for(data, x), mpath


@pytest.mark.parametrize("metric", ["eucl", "cos"])
@pytest.mark.parametrize("nprobe", [1, 3, CLUSTERS], ids=["nprobe1", "nprobe3", "all-lists"])
@pytest.mark.parametrize("k", [1, 10, N + 5], ids=["k1", "k10", "k-over-count"])
def test_in_process_batch_equals_one_index(deployment, metric, nprobe, k):
    local, one, queries, _ = deployment
    ids, dists = local.search_batch(queries, k, nprobe, metric)
    want_ids, want_dists = one_index_batch(one, queries, k, nprobe, metric, min(k, N))
    np.testing.assert_array_equal(ids, want_ids)
    assert same_bits(dists, want_dists)


@pytest.mark.parametrize("metric, k, nprobe", [("eucl", 10, 2), ("cos", N + 5, CLUSTERS),
                                               ("eucl", 1, 1)])
def test_in_process_search_equals_one_index(deployment, metric, k, nprobe):
    local, one, queries, _ = deployment
    for q in queries:
        got = local.search(q.tolist(), k, nprobe, metric)
        want = one.search(q.tolist(), k, nprobe, metric)
        assert [i for i, _ in got] == [i for i, _ in want]
        assert same_bits([d for _, d in got], [d for _, d in want])


def test_get_vector_at_every_shard_edge(deployment):
    local, one, _, mpath = deployment
    m = Manifest.load(mpath)
    edges = [g for s in m.shards for g in (s.offset, s.offset + s.count - 1)]
    for gid in edges + [np.int64(edges[-1]), np.int32(edges[1])]:
        assert local.get_vector(gid) == one.get_vector(int(gid))


@pytest.mark.parametrize("bad_id, exc", [
    pytest.param(-1, IndexError, id="negative"),
    pytest.param(N, IndexError, id="one-past-end"),
    pytest.param(2**31, TypeError, id="past-32-bits"),
    pytest.param(1.0, TypeError, id="float"),
])
def test_get_vector_refuses_like_one_index(deployment, bad_id, exc):
    local, one, _, _ = deployment
    for index in (local, one):
        with pytest.raises(exc):
            index.get_vector(bad_id)


@pytest.fixture
def trained(tmp_path):
    x = tie_free(23, 4, seed=7)
    mpath = make_shards(str(tmp_path), x, 2, "eucl", clusters=3)
    return mpath, x


def shard_records(m, s):
    raw = pathlib.Path(m.directory, m.shards[s].vectors.name).read_bytes()
    return np.frombuffer(raw, dtype=np.float32).reshape(-1, m.dimension + 1)[:, 1:]


@pytest.mark.parametrize("step", ["train", "order"])
def test_cluster_order_stores_each_list_as_a_run(trained, tmp_path, step):
    mpath, x = trained
    if step == "train":  # a fresh split trained straight into cluster order
        mpath = make_shards(str(tmp_path / "fresh"), x, 2, "eucl", clusters=3,
                            cluster_order=True)
    before = union_lists(Manifest.load(mpath))
    m = order_shards(mpath)
    assert m.cluster_ordered and Manifest.load(mpath) == m
    if step == "order":  # the same lists as before the rewrite, in global ids
        after = union_lists(m)
        assert np.array_equal(before[0], after[0])
        assert all(np.array_equal(a, b) for a, b in zip(before[1], after[1]))
    for s, shard in enumerate(m.shards):
        gids = np.fromfile(os.path.join(m.directory, shard.ids.name), dtype="<i8")
        part = read_ivf(os.path.join(m.directory, shard.index.name))
        # The positions of list c follow list c - 1's, and hold its ids ascending.
        runs = np.concatenate(part.lists)
        assert runs.tolist() == list(range(shard.count))
        for ids in part.lists:
            assert (np.diff(gids[ids]) > 0).all()
        assert np.array_equal(shard_records(m, s), x[gids])
    left = sorted(os.listdir(m.directory))
    assert left == sorted(["manifest.json"] + [f.name for sh in m.shards
                                               for f in (sh.vectors, sh.index, sh.ids)])


@pytest.mark.parametrize("block_bytes", [1, 3 * 20, 11 * 20, 1 << 20],
                         ids=["one-record", "three-uneven-last", "whole-shard", "larger"])
def test_rewrite_in_blocks_writes_the_same_bytes(trained, monkeypatch, block_bytes):
    mpath, x = trained  # 20-byte records; shards of 11 and 12 vectors
    monkeypatch.setattr(order, "_CHUNK_BYTES", block_bytes)
    m = order_shards(mpath)
    for s, shard in enumerate(m.shards):
        gids = np.fromfile(os.path.join(m.directory, shard.ids.name), dtype="<i8")
        assert np.array_equal(shard_records(m, s), x[gids])
        assert (np.frombuffer(pathlib.Path(m.directory, shard.vectors.name).read_bytes(),
                              dtype="<i4")[::5] == 4).all()  # every dimension field


def _fail_second_write(monkeypatch):
    real, calls = files.ReplacingFile.write, []

    def write(self, data):
        calls.append(1)
        if len(calls) == 2:
            raise ShardFileError(f"Write failed: {self.path}: No space left on device")
        real(self, data)

    monkeypatch.setattr(files.ReplacingFile, "write", write)


def _flip_source(mpath):
    m = Manifest.load(mpath)
    with open(os.path.join(m.directory, m.shards[1].vectors.name), "r+b") as f:
        f.seek(40)
        f.write(b"\x7f")


@pytest.mark.parametrize("step", ["order", "train"])
@pytest.mark.parametrize("fault, match", [
    pytest.param("source", r"does not match its checksum: .*shard-001\.\w+\.fvecs$",
                 id="source-changed-since-split"),
    pytest.param("write", "No space left", id="write-fails-mid-shard"),
])
def test_a_failed_rewrite_leaves_the_folder_as_it_was(tmp_path, monkeypatch, step, fault,
                                                      match):
    x = tie_free(23, 4, seed=7)
    monkeypatch.setattr(order, "_CHUNK_BYTES", 3 * 20)  # several blocks per shard
    mpath = make_shards(str(tmp_path), x, 2, "eucl" if step == "order" else None, clusters=3)
    if fault == "source":
        _flip_source(mpath)
    else:
        _fail_second_write(monkeypatch)
    folder = os.path.dirname(mpath)
    names, before = sorted(os.listdir(folder)), pathlib.Path(mpath).read_bytes()
    with pytest.raises(ShardFileError, match=match):
        if step == "order":
            order_shards(mpath)
        else:  # whole-file training: the lists come first, the shard files are read after
            train_shards(mpath, 3, epochs=2, cluster_order=True)
    # No temporary, and no file of a shard rewritten whole before the failure.
    assert sorted(os.listdir(folder)) == names
    assert pathlib.Path(mpath).read_bytes() == before


def test_a_failure_removes_the_temporaries_of_a_killed_writer(tmp_path):
    """A writer killed mid-file (a force-cancelled Ray task) leaves its temporary behind; the
    failed command removes it with the files it committed."""
    m = Manifest.load(make_shards(str(tmp_path), tie_free(40, 4, seed=3), 2))
    before = sorted(os.listdir(m.directory))
    target = os.path.join(m.directory, "shard-000-clustered.fvecs")
    writer = ("import os, signal, sys\nfrom quorant_cluster.files import ReplacingFile\n"
              "ReplacingFile(sys.argv[1]).write(b'half')\nos.kill(os.getpid(), signal.SIGKILL)")
    with pytest.raises(RuntimeError, match="killed"):
        with order.removed_on_failure(m, [os.path.basename(target)]):
            subprocess.run([sys.executable, "-c", writer, target], timeout=120)
            assert files.temporaries_of(m.directory, os.path.basename(target))
            raise RuntimeError("killed")
    assert sorted(os.listdir(m.directory)) == before


NAN = float("nan")


@pytest.mark.parametrize("parts, k", [
    pytest.param([[(7, 0.5), (2, 1.0), (9, 2.0)]], 2, id="one-shard-ascending-cut"),
    pytest.param([[(5, 1.0), (3, 1.0), (0, 2.0)]], 3, id="one-shard-tie-in-position-order"),
    pytest.param([[(4, 0.5), (8, NAN), (1, NAN)]], 3, id="one-shard-nans-last-by-id"),
    pytest.param([[(4, 0.5)]], 0, id="k0"),
    pytest.param([[(4, 0.5), (6, 1.5)], [(1, 1.0), (2, 1.5)]], 3, id="two-shards"),
])
def test_merged_answers_order_by_distance_then_global_id(parts, k):
    entries = [e for part in parts for e in part]
    expect = sorted(entries, key=lambda e: (e[1] != e[1], 0.0 if e[1] != e[1] else e[1], e[0]))
    got = merge_answers(parts, k)
    assert [(i, str(d)) for i, d in got] == [(i, str(d)) for i, d in expect[:k]]


def test_order_keeps_the_id_ordered_files_when_asked(trained):
    mpath, _ = trained
    names = set(os.listdir(Manifest.load(mpath).directory))
    m = order_shards(mpath, keep=True)
    assert names < set(os.listdir(m.directory))


def test_vectors_in_no_list_stay_reachable(tmp_path):
    x = tie_free(10, 3, seed=2)
    mpath = split_fvecs(write_vectors(tmp_path / "base.fvecs", x), str(tmp_path / "s"), 2)
    train_shards(mpath, 2, epochs=2)
    m = Manifest.load(mpath)
    # Shard 1's index lists only local ids 3 and 0; ids 1, 2 and 4 are in no list.
    path = os.path.join(m.directory, m.shards[1].index.name)
    write_ivf(path, read_ivf(path).centroids, [np.array([3], np.int32), np.array([0], np.int32)])
    m.shards[1] = dataclasses.replace(m.shards[1], index=FileEntry.of(path))
    m.save(mpath)
    m = order_shards(mpath)
    gids = np.fromfile(os.path.join(m.directory, m.shards[1].ids.name), dtype="<i8")
    assert gids.tolist() == [8, 5, 6, 7, 9]  # the lists' ids, then the rest ascending
    with InProcessIndex(mpath) as local:
        assert [local.get_vector(g) for g in range(10)] == x.tolist()
        ids, _ = local.search_batch(x[5:10], 5, 2)
        assert set(ids[:, :2].ravel().tolist()) >= {8, 5}
        assert not {6, 7, 9} & set(ids.ravel().tolist())  # listed nowhere: never probed


@pytest.mark.parametrize("lists, count, match", [
    pytest.param([[0, 5]], 3, "outside", id="id-past-count"),
    pytest.param([[-1]], 3, "outside", id="negative-id"),
    pytest.param([[0, 1], [1]], 3, "more than one", id="id-in-two-lists"),
])
def test_cluster_permutation_refuses(lists, count, match):
    with pytest.raises(ValueError, match=match):
        cluster_permutation([np.array(ids) for ids in lists], count)


def _flip(path):
    with open(path, "r+b") as f:
        f.write(b"\x7f")


def rewrite_ids(path, change):
    gids = np.fromfile(path, dtype="<i8")
    change(gids)
    gids.astype("<i8").tofile(path)


def swap_out_of_range(gids):
    gids[0] = 10**6


def duplicate_first(gids):
    gids[1] = gids[0]


@pytest.mark.parametrize("damage, match, fix_manifest", [
    pytest.param(os.remove, "Shard file is missing", False, id="missing"),
    pytest.param(_flip, "checksum", False, id="flipped-byte"),
    pytest.param(lambda p: rewrite_ids(p, swap_out_of_range), "outside its shard", True,
                 id="id-of-another-shard"),
    pytest.param(lambda p: rewrite_ids(p, duplicate_first), "every id of its shard once", True,
                 id="id-twice"),
])
def test_a_bad_id_map_is_refused_by_name(trained, damage, match, fix_manifest):
    mpath, _ = trained
    m = order_shards(mpath)
    path = os.path.join(m.directory, m.shards[1].ids.name)
    damage(path)
    if fix_manifest:  # a map that matches its manifest entry, yet maps wrongly
        m.shards[1] = dataclasses.replace(m.shards[1], ids=FileEntry.of(path))
        m.save(mpath)
    with pytest.raises(ShardFileError, match=f"{match}.*{m.shards[1].ids.name}$") as e:
        InProcessIndex(mpath)
    assert "\n" not in str(e.value)


def edit(mpath, change):
    body = json.loads(pathlib.Path(mpath).read_text())
    change(body)
    pathlib.Path(mpath).write_text(json.dumps(body))


@pytest.mark.parametrize("change, match", [
    pytest.param(lambda b: b["shards"][0].update(ids=None), "needs an id map for every",
                 id="one-shard-without-map"),
    pytest.param(lambda b: b["shards"][1]["ids"].update(size=8), "cannot map 11 vectors",
                 id="map-size"),
    pytest.param(lambda b: [s.update(index=None) for s in b["shards"]] and b.update(index=None),
                 "needs an id map", id="untrained-with-maps"),
])
def test_manifest_refuses_a_half_ordered_layout(trained, change, match):
    mpath, _ = trained
    order_shards(mpath)
    edit(mpath, change)
    with pytest.raises(ManifestError, match=match):
        Manifest.load(mpath)


def test_untrained_shards_are_never_reordered(tmp_path):
    mpath = make_shards(str(tmp_path), tie_free(12, 3, seed=1), 2)
    before = pathlib.Path(mpath).read_bytes()
    with pytest.raises(ShardFileError, match="not trained"):
        order_shards(mpath)
    assert pathlib.Path(mpath).read_bytes() == before


def test_ordered_shards_are_not_trained_again(trained):
    mpath, _ = trained
    order_shards(mpath)
    with pytest.raises(ShardFileError, match="in cluster order"):
        train_shards(mpath, 2)


@pytest.mark.parametrize("sample", [None, 9], ids=["whole-file", "sample"])
def test_training_prints_no_status_line(tmp_path, capfd, sample):
    mpath = make_shards(str(tmp_path), tie_free(23, 4, seed=3), 2)
    capfd.readouterr()
    train_shards(mpath, 3, epochs=2, sample=sample, cluster_order=True)
    with InProcessIndex(mpath):
        pass
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize("steps, said", [
    pytest.param([["train", "--cluster-order"]],
                 ["Trained 4 clusters on 100 vectors; wrote 3 shard index files in cluster "
                  "order\n"], id="train-into-order"),
    pytest.param([["train"], ["order"]],
                 ["Trained 4 clusters on 100 vectors; wrote 3 shard index files\n",
                  "3 shards of 150 vectors are in cluster order: {manifest}\n"],
                 id="train-then-order"),
])
def test_command_line_orders_shards_and_answers_in_process(tmp_path, steps, said):
    x = tie_free(150, 5, seed=8)
    src = write_vectors(tmp_path / "base.fvecs", x)
    queries = write_vectors(tmp_path / "q.fvecs", tie_free(7, 5, seed=9))
    out = tmp_path / "ids.ivecs"
    mpath = str(tmp_path / "s" / "manifest.json")

    def run(*args):
        done = subprocess.run([sys.executable, "-m", "quorant_cluster", *args],
                              capture_output=True, text=True, timeout=300)
        assert done.returncode == 0, done.stderr
        return done.stdout

    run("split", src, str(tmp_path / "s"), "--shards", "3")
    for (command, *flags), line in zip(steps, said):
        extra = ["--clusters", "4", "--sample", "100"] if command == "train" else []
        assert run(command, mpath, *extra, *flags) == line.format(manifest=mpath)
    assert Manifest.load(mpath).cluster_ordered
    run("query", mpath, queries, str(out), "-k", "4", "--nprobe", "2", "--in-process")
    one = one_index(mpath, tmp_path, True)
    want = [[i for i, _ in one.search(q, 4, 2)] for q in tie_free(7, 5, seed=9)]
    assert read_ivecs(str(out)).tolist() == want


@pytest.mark.parametrize("metric", ["eucl", "cos"])
def test_in_process_graphs_answer_with_the_one_index_distances(deployment, metric):
    local, one, queries, _ = deployment
    local.build_graphs(degree=16, ef_construction=32, metric=metric, seed=1)
    k = 10
    ids, dists = local.search_graph_batch(queries, k, ef=64)
    assert ids.shape == dists.shape == (len(queries), k)
    found = agree = 0
    for r, q in enumerate(queries):
        exact = dict(one.search(q.tolist(), N, CLUSTERS, metric))
        assert len(exact) == N  # every vector is listed: probing every list is exhaustive
        got = [(int(i), float(d)) for i, d in zip(ids[r], dists[r])]
        assert same_bits([d for _, d in got], [exact[i] for i, _ in got])
        one_query = local.search_graph(q, k, ef=64)
        assert [i for i, _ in one_query] == [i for i, _ in got]
        assert same_bits([d for _, d in one_query], [d for _, d in got])
        if not np.isnan(q).any() and np.any(q):  # the NaN and zero queries tie everywhere
            truth = {i for i, _ in one.search(q.tolist(), k, CLUSTERS, metric)}
            found += len(truth & {i for i, _ in got})
            agree += k
    assert found >= 0.95 * agree


def test_in_process_graph_search_before_building_is_refused(deployment):
    _, _, queries, mpath = deployment
    with InProcessIndex(mpath) as fresh:
        with pytest.raises(RuntimeError, match="The graph is not built."):
            fresh.search_graph(queries[0])
        with pytest.raises(ValueError, match='Metric must be "eucl" or "cos"'):
            fresh.build_graphs(metric="l2")
