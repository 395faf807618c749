"""Sharded answers on a real Ray cluster equal one VectorIndex over the whole file with the
same centroids and lists: ids and distances bit for bit, ties included on the exhaustive path."""
import struct

import numpy as np
import pytest

from cluster_helpers import make_shards, one_index, one_index_batch, same_bits, tie_free, \
    tie_heavy

pytestmark = pytest.mark.timeout(600)

N, DIM, CLUSTERS = 203, 8, 6  # five shards of 41 leave 39 for the last

# (shards, data, training metric or None, simd, K-Means sample)
DEPLOYMENTS = [
    pytest.param((1, "tie-free", "eucl", True, None), id="S1-trained-simd"),
    pytest.param((2, "ties", None, False, None), id="S2-untrained-plain"),
    pytest.param((2, "tie-free", "cos", False, None), id="S2-trained-cos-plain"),
    pytest.param((3, "tie-free", "eucl", True, 120), id="S3-sample-trained-simd"),
    pytest.param((5, "tie-free", "eucl", False, None), id="S5-uneven-trained-plain"),
    pytest.param((5, "ties", None, True, None), id="S5-uneven-untrained-simd"),
]


def queries_for(data, x):
    rng = np.random.default_rng(99)
    if data == "tie-free":
        q = rng.normal(0, 1, size=(12, DIM)).astype(np.float32)
        return np.vstack([q, x[[0, N - 1]]])  # two stored vectors: distance 0 at either end
    q = rng.integers(0, 3, size=(10, DIM)).astype(np.float32)
    nan = np.full((1, DIM), np.nan, dtype=np.float32)  # every distance NaN: ids ascending
    zero = np.zeros((1, DIM), dtype=np.float32)  # cosine 1.0 to every vector
    return np.vstack([q, nan, zero, x[[5, N // 2 + 5]]])


@pytest.fixture(scope="module", params=DEPLOYMENTS)
def deployment(request, tmp_path_factory, serve):
    shards, data, train, simd, sample = request.param
    x = (tie_free if data == "tie-free" else tie_heavy)(N, DIM, seed=shards)
    mpath = make_shards(str(tmp_path_factory.mktemp("d")), x, shards, train, CLUSTERS, sample,
                        simd)
    sharded = serve(mpath, simd=simd)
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
