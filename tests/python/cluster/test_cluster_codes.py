"""Compact codes served by shard actors, through the compiled graph and classic calls, on both
layouts: the answers of the same files served in-process bit for bit, and with a pool holding
every candidate, one index's IVF answer."""
import numpy as np
import pytest

from cluster_helpers import make_shards, one_index, same_bits, tie_free
from quorant_cluster import InProcessIndex
from quorant_cluster.client import COMPILED_BATCH_ROWS

pytestmark = pytest.mark.timeout(600)

N, DIM, CLUSTERS = 203, 8, 6
EVERYTHING = 10**6

# (shards, cluster order or "lists", metric, family)
DEPLOYMENTS = [
    pytest.param((2, False, "eucl", "pq4"), id="S2-ids-pq4"),
    pytest.param((3, True, "cos", "rabitq"), id="S3-ordered-rabitq-cos"),
    pytest.param((3, "lists", "eucl", "pq4"), id="S3-lists-pq4"),
    pytest.param((2, "lists", "cos", "rabitq"), id="S2-lists-rabitq-cos"),
]


@pytest.fixture(scope="module", params=DEPLOYMENTS)
def deployment(request, tmp_path_factory, serve):
    shards, order, metric, family = request.param
    x = tie_free(N, DIM, seed=shards + 20)
    directory = str(tmp_path_factory.mktemp("codes"))
    mpath = make_shards(directory, x, shards, metric, CLUSTERS, cluster_order=order,
                        codes=family)
    compiled = serve(mpath)
    classic = serve(mpath, fanout="classic", actor_options={"num_cpus": 0.01})
    assert compiled.compiled, compiled.compile_error
    local = InProcessIndex(mpath, threads=2)
    yield {"compiled": compiled, "classic": classic}, local, one_index(mpath, directory, True), \
        metric
    local.close()
    compiled.close()
    classic.close()


QUERIES = tie_free(12, DIM, seed=77)


@pytest.mark.parametrize("fanout", ["compiled", "classic"])
@pytest.mark.parametrize("rows", [len(QUERIES), COMPILED_BATCH_ROWS + 1],
                         ids=["small-batch", "object-store-batch"])
@pytest.mark.parametrize("k, nprobe, rerank", [
    pytest.param(10, 3, None, id="k10-nprobe3-default-pool"),
    pytest.param(1, 1, 5, id="k1-nprobe1-pool5"),
    pytest.param(N + 5, CLUSTERS, None, id="k-over-count-all-lists"),
])
def test_batch_equals_the_in_process_answer(deployment, fanout, rows, k, nprobe, rerank):
    served, local, _, _ = deployment
    queries = np.resize(QUERIES, (rows, DIM))
    ids, dists = served[fanout].search_codes_batch(queries, k, nprobe, rerank)
    want_ids, want_dists = local.search_codes_batch(queries, k, nprobe, rerank)
    np.testing.assert_array_equal(ids, want_ids)
    assert same_bits(dists, want_dists)


@pytest.mark.parametrize("fanout", ["compiled", "classic"])
def test_one_query_equals_the_in_process_answer_and_a_full_pool_one_index(deployment, fanout):
    served, local, one, metric = deployment
    for q in QUERIES:
        assert served[fanout].search_codes(q, 10, 3) == local.search_codes(q, 10, 3)
        assert served[fanout].search_codes(q, 7, 2, EVERYTHING) == \
            one.search(q.tolist(), 7, 2, metric)
    ids, dists = served[fanout].search_codes_batch(QUERIES, 7, 2, EVERYTHING)
    for r, q in enumerate(QUERIES):
        want = one.search(q.tolist(), 7, 2, metric)
        assert ids[r].tolist() == [i for i, _ in want]
        assert same_bits(dists[r], [d for _, d in want])


@pytest.mark.parametrize("fanout", ["compiled", "classic"])
def test_a_refused_query_is_one_index_refusal(deployment, fanout):
    served = deployment[0][fanout]
    with pytest.raises(RuntimeError, match=f"^Query dim=3 != index dim={DIM}$"):
        served.search_codes(QUERIES[0, :3], 3)
    with pytest.raises(RuntimeError, match=f"^Query dim=3 != index dim={DIM}$"):
        served.search_codes_batch(QUERIES[:, :3], 3)
    assert served.search_codes(QUERIES[0], 3)  # the graph still answers


@pytest.mark.parametrize("fanout", ["compiled", "classic"])
@pytest.mark.parametrize("rows", [len(QUERIES), COMPILED_BATCH_ROWS + 1],
                         ids=["small-batch", "object-store-batch"])
@pytest.mark.parametrize("given", [
    pytest.param(np.arange(N) % 4 != 1, id="mask"),
    pytest.param(list(range(0, N, 7)), id="ids"),
])
def test_a_filter_gives_the_in_process_answer(deployment, fanout, rows, given):
    served, local, _, _ = deployment
    queries = np.resize(QUERIES, (rows, DIM))
    ids, dists = served[fanout].search_codes_batch(queries, 10, 3, filter=given)
    want_ids, want_dists = local.search_codes_batch(queries, 10, 3, filter=given)
    np.testing.assert_array_equal(ids, want_ids)
    assert same_bits(dists, want_dists)
    for q in QUERIES[:3]:
        assert served[fanout].search_codes(q, 10, 3, filter=given) == \
            local.search_codes(q, 10, 3, filter=given)
