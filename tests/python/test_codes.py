"""Search over compact codes: every returned distance is what VectorIndex.search reports for that
id, nearest first with ties by ascending id; recall close to IVF-Flat's; filters applied during
the scan; codes files that round-trip and are refused whole when damaged; one-line errors."""
import numpy as np
import pytest

import quorant
import quorant_batch as qb

FAMILIES = [pytest.param("pq4", 0, id="pq4"), pytest.param("pq4", 4, id="pq4-4"),
            pytest.param("rabitq", 0, id="rabitq")]
METRICS = [pytest.param("eucl", id="eucl"), pytest.param("cos", id="cos")]


def bits(a):
    return np.asarray(a, dtype=np.float32).view(np.uint32)


@pytest.fixture(scope="module")
def clustered(tmp_path_factory):
    """3,000 vectors around 30 centres in 40-d, 16 lists, and 30 queries near the data."""
    rng = np.random.default_rng(4)
    centres = rng.normal(size=(30, 40)).astype(np.float32)
    base = (centres[rng.integers(0, 30, 3000)] + 0.3 * rng.normal(size=(3000, 40)))
    queries = (centres[rng.integers(0, 30, 30)] + 0.3 * rng.normal(size=(30, 40)))
    idx = quorant.VectorIndex()
    qb.add(idx, base.astype(np.float32))
    idx.build_index(16, 5)
    idx.set_simd(True)
    return idx, base.astype(np.float32), queries.astype(np.float32)


def exact_distances(idx, query, metric):
    """Every stored vector's distance to query as search reports it (all lists probed)."""
    return dict(idx.search(query.tolist(), 10**6, 10**6, metric))


@pytest.mark.parametrize("metric", METRICS)
@pytest.mark.parametrize("family,sub_dim", FAMILIES)
def test_distances_are_search_distances_and_recall_follows_ivf_flat(clustered, family, sub_dim,
                                                                    metric):
    idx, _, queries = clustered
    codes = qb.encode(idx, family, metric, sub_dim, seed=3)
    assert (codes.family, codes.metric, codes.num_vectors, codes.num_lists) == (
        family, metric, 3000, 16)
    hits = flat_hits = 0
    for q in queries:
        exact = exact_distances(idx, q, metric)
        truth = sorted(exact, key=lambda i: (exact[i], i))[:10]
        answer = qb.search_codes(idx, codes, q, k=10, nprobe=4)
        assert len(answer) == 10
        for i, d in answer:
            assert bits(d) == bits(exact[i])
        assert answer == sorted(answer, key=lambda e: (np.float32(e[1]), e[0]))
        flat = [i for i, _ in idx.search(q.tolist(), 10, 4, metric)]
        hits += len({i for i, _ in answer} & set(truth))
        flat_hits += len(set(flat) & set(truth))
    # build_index seeds its start at random: allow a few answers of slack on 300.
    assert hits >= flat_hits - 0.03 * 10 * len(queries)


@pytest.mark.parametrize("filtered", [pytest.param(False, id="all"),
                                      pytest.param(True, id="filter")])
@pytest.mark.parametrize("metric", METRICS)
@pytest.mark.parametrize("family", ["pq4", "rabitq"])
def test_batches_are_rows_of_one_query_calls_and_a_full_pool_is_search(clustered, family, metric,
                                                                        filtered):
    idx, base, queries = clustered
    # 70 queries: whole sets of 32 rank the clusters through a panel, a remainder does not.
    many = np.concatenate([queries, queries + 0.01, queries[:10] - 0.01]).astype(np.float32)
    keep = np.arange(len(base)) % 3 == 0 if filtered else None
    codes = qb.encode(idx, family, metric, seed=2)
    for rerank in (None, 40, len(base)):
        for threads in (1, 3):
            ids, dists = qb.search_codes(idx, codes, many, k=5, nprobe=3, rerank=rerank,
                                         filter=keep, threads=threads)
            assert ids.shape == dists.shape == (len(many), 5)
            assert ids.dtype == np.int64 and dists.dtype == np.float32
            for r, q in enumerate(many):
                one = qb.search_codes(idx, codes, q, k=5, nprobe=3, rerank=rerank, filter=keep)
                assert list(ids[r]) == [i for i, _ in one]
                np.testing.assert_array_equal(bits(dists[r]), bits([d for _, d in one]))
                if rerank == len(base) and threads == 1:
                    # Every candidate pooled: search's answer, among the ids that pass.
                    probed = idx.search(q.tolist(), len(base), 3, metric)
                    flat = [(i, d) for i, d in probed if keep is None or keep[i]][:5]
                    assert [i for i, _ in one] == [i for i, _ in flat]
                    np.testing.assert_array_equal(bits([d for _, d in one]),
                                                  bits([d for _, d in flat]))
    ids, _ = qb.search_codes(idx, codes, queries[:2], k=0)
    assert ids.shape == (2, 0)


@pytest.mark.parametrize("k,rerank", [pytest.param(5, 2**31 - 1, id="huge-rerank"),
                                      pytest.param(2**30, None, id="huge-k"),
                                      pytest.param(2**31 - 1, 2**31 - 1, id="huge-both")])
@pytest.mark.parametrize("family", ["pq4", "rabitq"])
def test_a_pool_past_the_candidates_holds_them_all(clustered, family, k, rerank):
    """Depths far past the candidates cost no more than the candidates: search's answer."""
    idx, base, queries = clustered
    codes = qb.encode(idx, family, seed=5)
    ids, dists = qb.search_codes(idx, codes, queries[:4], k=k, nprobe=3, rerank=rerank,
                                 threads=2)
    assert ids.shape == (4, min(k, len(base)))
    for r, q in enumerate(queries[:4]):
        flat = idx.search(q.tolist(), k, 3)
        one = qb.search_codes(idx, codes, q, k=k, nprobe=3, rerank=rerank)
        assert [i for i, _ in one] == [i for i, _ in flat]
        np.testing.assert_array_equal(bits([d for _, d in one]), bits([d for _, d in flat]))
        assert list(ids[r][:len(flat)]) == [i for i, _ in flat]


@pytest.mark.parametrize("shape", [pytest.param("mask", id="mask"), pytest.param("set", id="set")])
def test_filter_returns_only_passing_ids(clustered, shape):
    idx, base, queries = clustered
    keep = np.zeros(len(base), dtype=bool)
    keep[::13] = True
    given = keep if shape == "mask" else {int(i) for i in np.flatnonzero(keep)}
    codes = qb.encode(idx, "pq4")
    for q in queries[:5]:
        answer = qb.search_codes(idx, codes, q, k=10, nprobe=16, rerank=3000, filter=given)
        d = ((base[keep] - q) ** 2).sum(axis=1)
        truth = np.flatnonzero(keep)[np.argsort(d, kind="stable")[:10]]
        assert all(keep[i] for i, _ in answer)
        assert len(set(i for i, _ in answer) & set(truth)) >= 9
        assert len(qb.search_codes(idx, codes, q, k=10, nprobe=16, filter=given)) == 10
    assert qb.search_codes(idx, codes, queries[0], k=3, filter=[]) == []


@pytest.mark.parametrize("family,sub_dim", FAMILIES)
def test_vectors_with_non_finite_values_are_still_found(family, sub_dim):
    # Their estimates are NaN, so the pool or the bounds always let them through to the rescore.
    rng = np.random.default_rng(0)
    x = rng.standard_normal((300, 16)).astype(np.float32)
    x[5, 3], x[17] = np.nan, np.inf
    idx = quorant.VectorIndex()
    qb.add(idx, x)
    idx.build_index(4, 5)
    codes = qb.encode(idx, family, sub_dim=sub_dim, seed=1)
    query = x[5].copy()
    query[3] = 0.1
    flat = idx.search(query.tolist(), 300, 4)
    got = qb.search_codes(idx, codes, query, k=300, nprobe=4, rerank=None if family == "rabitq"
                          else 300)
    assert [i for i, _ in got] == [i for i, _ in flat]
    assert {17, 5} <= {i for i, _ in got}


def test_codes_file_round_trip(clustered, tmp_path):
    idx, _, queries = clustered
    for family in ("pq4", "rabitq"):
        codes = qb.encode(idx, family, "cos", seed=11)
        path = str(tmp_path / f"{family}.codes")
        codes.save(path)
        loaded = qb.load_codes(path)
        assert loaded.verify()
        assert (loaded.family, loaded.metric, loaded.seed, loaded.nbytes) == (
            family, "cos", 11, codes.nbytes)
        a, _ = qb.search_codes(idx, codes, queries, k=5, nprobe=2)
        b, _ = qb.search_codes(idx, loaded, queries, k=5, nprobe=2)
        np.testing.assert_array_equal(a, b)


def test_damaged_file_is_refused_and_old_codes_kept(clustered, tmp_path):
    idx, _, queries = clustered
    codes = qb.encode(idx, "rabitq")
    path = tmp_path / "c.codes"
    codes.save(str(path))
    data = bytearray(path.read_bytes())
    data[30] ^= 1
    path.write_bytes(bytes(data))
    with pytest.raises(RuntimeError, match=r"^Cannot load codes file .*: table checksum mismatch$"):
        qb.load_codes(str(path))
    assert qb.search_codes(idx, codes, queries[0], k=2)


def test_errors_are_one_line(clustered):
    idx, base, queries = clustered
    codes = qb.encode(idx, "pq4")
    with pytest.raises(RuntimeError, match=r"^Query dim=39 != index dim=40$"):
        qb.search_codes(idx, codes, queries[0][:39], k=2)
    with pytest.raises(ValueError, match="family must be 'pq4' or 'rabitq'"):
        qb.encode(idx, "pq8")
    with pytest.raises(IndexError, match=r"filter id 3000 is outside \[0, 3000\)"):
        qb.search_codes(idx, codes, queries[0], filter={3000})
    with pytest.raises(ValueError, match=r"rerank=0 \(by the error bound\) needs rabitq codes"):
        qb.search_codes(idx, codes, queries[0], rerank=0)
    with pytest.raises(ValueError, match="rerank must be at least 0"):
        qb.search_codes(idx, codes, queries[0], rerank=-1)
    with pytest.raises(ValueError, match="threads must be at least 1"):
        qb.search_codes(idx, codes, queries, threads=0)
    untrained = quorant.VectorIndex()
    untrained.add_vector([1.0] * 40)
    with pytest.raises(RuntimeError, match=r"^The index is not trained\.$"):
        qb.encode(untrained)
    with pytest.raises(RuntimeError, match="were not made for this index's lists"):
        qb.search_codes(untrained, codes, queries[0])

