"""Sharded answers on a real Ray cluster equal one VectorIndex over the whole file with the
same centroids and lists, in id order and in cluster order: ids and distances bit for bit, ties
included on the exhaustive path; the same manifest served in-process answers the same."""
import os
import shutil
import struct

import numpy as np
import pytest

from cluster_helpers import make_shards, one_index, one_index_batch, queries_for, same_bits, \
    tie_free, tie_heavy
from cluster.conftest import ACTOR_CPUS, TIMEOUT
from quorant_cluster import InProcessIndex, Manifest, ShardFileError
from quorant_cluster.train import file_shards, train_centroids

pytestmark = pytest.mark.timeout(600)

N, DIM, CLUSTERS = 203, 8, 6  # five shards of 41 leave 39 for the last

# (shards, data, training metric or None, simd, K-Means sample, cluster order)
DEPLOYMENTS = [
    pytest.param((1, "tie-free", "eucl", True, None, False), id="S1-trained-simd"),
    pytest.param((2, "ties", None, False, None, False), id="S2-untrained-plain"),
    pytest.param((2, "tie-free", "cos", False, None, False), id="S2-trained-cos-plain"),
    pytest.param((2, "tie-free", "eucl", True, 150, True), id="S2-ordered-sample-simd"),
    pytest.param((3, "tie-free", "eucl", True, 120, False), id="S3-sample-trained-simd"),
    pytest.param((3, "tie-free", "cos", False, None, True), id="S3-ordered-cos-plain"),
    pytest.param((5, "tie-free", "eucl", False, None, False), id="S5-uneven-trained-plain"),
    pytest.param((5, "ties", None, True, None, False), id="S5-uneven-untrained-simd"),
]


@pytest.fixture(scope="module", params=DEPLOYMENTS)
def deployment(request, tmp_path_factory, serve):
    shards, data, train, simd, sample, ordered = request.param
    x = (tie_free if data == "tie-free" else tie_heavy)(N, DIM, seed=shards)
    mpath = make_shards(str(tmp_path_factory.mktemp("d")), x, shards, train, CLUSTERS, sample,
                        simd, cluster_order=ordered)
    sharded = serve(mpath, simd=simd)
    sharded.mpath, sharded.simd = mpath, simd
    yield sharded, one_index(mpath, tmp_path_factory.mktemp("one"), simd), queries_for(data, x)
    sharded.close()


@pytest.mark.parametrize("metric", ["eucl", "cos"])
@pytest.mark.parametrize("nprobe", [1, 3, CLUSTERS], ids=["nprobe1", "nprobe3", "all-lists"])
@pytest.mark.parametrize("k", [1, 10, N + 5], ids=["k1", "k10", "k-over-shard"])
def test_batch_equals_one_index(deployment, metric, nprobe, k):
    sharded, one, queries = deployment
    ids, dists = sharded.search_batch(queries, k, nprobe, metric)
    want_ids, want_dists = one_index_batch(one, queries, k, nprobe, metric, min(k, N))
    np.testing.assert_array_equal(ids, want_ids)
    assert same_bits(dists, want_dists)


def bits(pairs):
    return [(i, struct.pack("<f", d)) for i, d in pairs]


@pytest.mark.parametrize("metric, k, nprobe", [("eucl", 10, 2), ("cos", N + 5, CLUSTERS),
                                               ("eucl", 1, 1)])
def test_search_equals_one_index(deployment, metric, k, nprobe):
    sharded, one, queries = deployment
    for q in queries:
        got = sharded.search(q.tolist(), k, nprobe, metric)
        assert all(isinstance(i, int) and isinstance(d, float) for i, d in got)
        assert bits(got) == bits(one.search(q.tolist(), k, nprobe, metric))


def test_get_vector_by_global_id(deployment):
    sharded, one, _ = deployment
    for gid in range(N):
        assert sharded.get_vector(gid) == one.get_vector(gid)


@pytest.mark.parametrize("metric, k, nprobe", [("eucl", 10, 2), ("cos", N + 5, CLUSTERS)])
def test_in_process_answers_as_ray_does(deployment, metric, k, nprobe):
    sharded, _, queries = deployment
    with InProcessIndex(sharded.mpath, simd=sharded.simd) as local:
        got = local.search_batch(queries, k, nprobe, metric)
        want = sharded.search_batch(queries, k, nprobe, metric)
        np.testing.assert_array_equal(got[0], want[0])
        assert same_bits(got[1], want[1])
        assert bits(local.search(queries[0], k, nprobe, metric)) == \
            bits(sharded.search(queries[0], k, nprobe, metric))


def unnamed(shard):
    return [(f.size, f.sha256) for f in shard.files()]


@pytest.mark.parametrize("ordered", [False, True], ids=["id-order", "cluster-order"])
def test_filing_on_ray_writes_the_files_filing_here_writes(ray_cluster, tmp_path, ordered):
    here = make_shards(str(tmp_path / "here"), tie_free(N, DIM, seed=11), 3)
    there = str(tmp_path / "ray")
    shutil.copytree(os.path.dirname(here), there)
    training = train_centroids(Manifest.load(here), CLUSTERS, epochs=3, sample=100)
    filed = [file_shards(Manifest.load(m), training, cluster_order=ordered, on_ray=on_ray,
                         task_options={"num_cpus": ACTOR_CPUS}, timeout=TIMEOUT)
             for m, on_ray in ((here, False), (os.path.join(there, "manifest.json"), True))]
    # Sizes and checksums; each filing gives its index files a name of its own.
    assert [unnamed(f.shard) for f in filed[0]] == [unnamed(f.shard) for f in filed[1]]
    assert all((f.shard.ids is not None) == ordered for f in filed[1])
    assert len({f.pid for f in filed[1]} | {os.getpid()}) > 1  # filed outside this process


def test_a_failed_filing_on_ray_removes_what_its_tasks_wrote(ray_cluster, tmp_path):
    """Shard 2's file no longer matches its checksum: its task fails, and the files the other
    tasks committed are removed, leaving the folder as it was."""
    mpath = make_shards(str(tmp_path), tie_free(N, DIM, seed=12), 3)
    m = Manifest.load(mpath)
    with open(os.path.join(m.directory, m.shards[2].vectors.name), "r+b") as f:
        f.seek(8)
        f.write(b"\x7f")
    before = sorted(os.listdir(m.directory))
    training = train_centroids(m, CLUSTERS, epochs=2)
    with pytest.raises(ShardFileError, match="does not match its checksum"):
        file_shards(m, training, cluster_order=True, on_ray=True,
                    task_options={"num_cpus": ACTOR_CPUS}, timeout=TIMEOUT)
    assert sorted(os.listdir(m.directory)) == before


def test_graphs_on_ray_answer_with_the_one_index_distances(deployment):
    sharded, one, queries = deployment
    with pytest.raises(RuntimeError, match="The graph is not built."):
        sharded.search_graph(queries[0])
    sharded.build_graphs(degree=16, ef_construction=32, metric="eucl", seed=1)
    ids, dists = sharded.search_graph_batch(queries, 10, ef=64)
    assert ids.shape == dists.shape == (len(queries), 10)
    found = agree = 0
    for r, q in enumerate(queries):
        exact = dict(one.search(q.tolist(), N, CLUSTERS, "eucl"))
        got = list(zip(ids[r].tolist(), dists[r].tolist()))
        assert same_bits([d for _, d in got], [exact[i] for i, _ in got])
        assert bits(sharded.search_graph(q.tolist(), 10, ef=64)) == bits(got)
        if not np.isnan(q).any():
            truth = {i for i, _ in one.search(q.tolist(), 10, CLUSTERS, "eucl")}
            found += len(truth & set(ids[r].tolist()))
            agree += 10
    assert found >= 0.95 * agree
