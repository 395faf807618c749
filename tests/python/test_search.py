"""What a Python user observes of search: exact answers while untrained, probing once trained,
ties, metrics, NaN, the dimension check and both storage modes."""
import math

import numpy as np
import pytest

import quorant
from file_helpers import ivf_bytes, read_ivf


def make_index(vectors, simd=False):
    idx = quorant.VectorIndex()
    for v in vectors:
        idx.add_vector(v)
    if simd:
        idx.set_simd(True)
    return idx


def exact_answer(base, query, k):
    """(id, distance) of the k nearest by squared Euclidean distance, ties by ascending id. Exact
    for integer-valued float32 data whose sums stay below 2**24."""
    d = ((base.astype(np.float64) - query) ** 2).sum(1)
    order = np.lexsort((np.arange(len(base)), d))[:k]
    return [(int(i), float(d[i])) for i in order]


@pytest.fixture
def integer_data():
    """200 vectors and 5 queries of dimension 13 (not a multiple of 8), integer-valued, with
    many ties."""
    rng = np.random.default_rng(42)
    base = rng.integers(-6, 7, size=(200, 13)).astype(np.float32)
    queries = rng.integers(-6, 7, size=(5, 13)).astype(np.float32)
    return base, queries


@pytest.mark.parametrize("k, expected", [
    pytest.param(1, [(0, 0.0)], id="k1"),
    pytest.param(2, [(0, 0.0), (2, 2.0)], id="k2"),
    pytest.param(3, [(0, 0.0), (2, 2.0), (1, 25.0)], id="k-equals-count"),
    pytest.param(10, [(0, 0.0), (2, 2.0), (1, 25.0)], id="k-beyond-count-squared-distances"),
])
def test_untrained_search_is_exhaustive(three_vectors, k, expected):
    assert three_vectors.search([0.0, 0.0], k) == expected


@pytest.mark.parametrize("k", [0, -1, -2**31])
def test_non_positive_k_finds_nothing(three_vectors, k):
    assert three_vectors.search([0.0, 0.0], k) == []


def test_defaults_return_the_single_nearest(three_vectors):
    assert three_vectors.search([2.0, 2.0]) == [(2, 2.0)]


def test_keyword_arguments(three_vectors):
    assert three_vectors.search(query=[0.0, 0.0], k=2, nprobe=5, metric="eucl") == [
        (0, 0.0), (2, 2.0)]
    assert three_vectors.search([0.0, 0.0], metric="eucl", k=2) == [(0, 0.0), (2, 2.0)]


@pytest.mark.parametrize("vectors, query, message", [
    pytest.param([], [], None, id="fresh-index-empty-query"),
    pytest.param([], [1.0, 2.0, 3.0], "Query dim=3 != index dim=0", id="fresh-index"),
    pytest.param([[1.0, 2.0]], [1.0, 2.0, 3.0], "Query dim=3 != index dim=2", id="longer"),
    pytest.param([[1.0, 2.0]], [1.0], "Query dim=1 != index dim=2", id="shorter"),
    pytest.param([[1.0, 2.0]], [], "Query dim=0 != index dim=2", id="empty-query"),
])
def test_query_length_must_equal_dimension(vectors, query, message):
    idx = make_index(vectors)
    if message is None:
        assert idx.search(query, 5) == []
        return
    with pytest.raises(RuntimeError) as err:
        idx.search(query, 5)
    assert str(err.value) == message


@pytest.mark.parametrize("metric, distance", [
    pytest.param("eucl", 0.0, id="eucl"),
    pytest.param("cos", 1.0, id="cos"),
])
def test_dimension_zero_index_answers_the_empty_query(metric, distance):
    idx = make_index([[], [], []])
    assert idx.search([], 2, metric=metric) == [(0, distance), (1, distance)]
    assert idx.search([], 9, metric=metric) == [(0, distance), (1, distance), (2, distance)]


@pytest.mark.parametrize("simd", [False, True], ids=["plain", "simd"])
def test_equal_distances_keep_ascending_ids(simd):
    # Ids 1 and 4 are the same vector; ids 0, 2 and 3 tie further out.
    idx = make_index([[2.0], [1.0], [-2.0], [2.0], [1.0]], simd=simd)
    assert idx.search([0.0], 1) == [(1, 1.0)]
    assert idx.search([0.0], 2) == [(1, 1.0), (4, 1.0)]
    assert idx.search([0.0], 4) == [(1, 1.0), (4, 1.0), (0, 4.0), (2, 4.0)]


@pytest.mark.parametrize("simd", [False, True], ids=["plain", "simd"])
@pytest.mark.parametrize("k", [1, 7, 25, 200, 250])
def test_exhaustive_search_matches_exact_oracle(integer_data, simd, k):
    base, queries = integer_data
    idx = make_index(base.tolist(), simd=simd)
    for q in queries:
        assert idx.search(q.tolist(), k) == exact_answer(base, q, k)


@pytest.mark.parametrize("metric", ["eucl", "", "COS", "cosine", "cos ", "Cos", " cos", "l2"])
def test_only_cos_selects_cosine(metric):
    idx = make_index([[1.0, 0.0], [0.0, 3.0], [0.0, 0.0]])
    # Cosine would rank id 1 first; squared Euclidean ranks it last.
    assert idx.search([0.0, 1.0], 3, metric=metric) == [(2, 1.0), (0, 2.0), (1, 4.0)]


@pytest.mark.parametrize("simd", [False, True], ids=["plain", "simd"])
def test_cosine_distance_and_zero_vector(simd):
    idx = make_index([[1.0, 0.0], [0.0, 3.0], [0.0, 0.0], [-2.0, 0.0]], simd=simd)
    got = idx.search([0.0, 1.0], 4, metric="cos")
    assert got == [(1, 0.0), (0, 1.0), (2, 1.0), (3, 1.0)]
    assert idx.search([-1.0, 0.0], 4, metric="cos") == [(3, 0.0), (1, 1.0), (2, 1.0), (0, 2.0)]


@pytest.mark.parametrize("simd", [False, True], ids=["plain", "simd"])
def test_nan_distances_sort_last_and_never_displace(simd):
    nan = float("nan")
    # The NaN vector comes first, so it enters the heap before any number is seen.
    idx = make_index([[nan, 0.0], [3.0, 0.0], [1.0, 0.0], [2.0, 0.0]], simd=simd)
    assert idx.search([0.0, 0.0], 2) == [(2, 1.0), (3, 4.0)]
    got = idx.search([0.0, 0.0], 4)
    assert got[:3] == [(2, 1.0), (3, 4.0), (1, 9.0)]
    assert got[3][0] == 0 and math.isnan(got[3][1])


def test_nan_query_returns_ids_ascending():
    idx = make_index([[1.0], [2.0], [3.0]])
    got = idx.search([float("nan")], 2)
    assert [i for i, _ in got] == [0, 1]
    assert all(math.isnan(d) for _, d in got)


def test_mapped_store_gives_the_same_answers(integer_data, tmp_path, native_out):
    base, queries = integer_data
    idx = make_index(base.tolist())
    path = str(tmp_path / "base.fvecs")
    idx.write_fvecs(path)
    mapped = quorant.VectorIndex()
    mapped.load_fvecs(path)
    native_out()
    for simd in (False, True):
        idx.set_simd(simd)
        mapped.set_simd(simd)
        for q in queries:
            for metric in ("eucl", "cos"):
                assert mapped.search(q.tolist(), 17, metric=metric) == idx.search(
                    q.tolist(), 17, metric=metric)


# Training picks its starting centroids at random, so these checks hold for any seed.
@pytest.fixture
def trained(integer_data, native_out):
    base, queries = integer_data
    idx = make_index(base.tolist())
    idx.build_index(6, 3)
    native_out()
    return idx, base, queries


def test_probing_every_cluster_matches_exhaustive_distances(trained):
    idx, base, queries = trained
    for nprobe in (6, 7, 2**31 - 1):
        for q in queries:
            got = idx.search(q.tolist(), 10, nprobe)
            assert [d for _, d in got] == [d for _, d in exact_answer(base, q, 10)]


def test_probing_every_cluster_with_large_k_returns_every_id_once(trained):
    idx, base, queries = trained
    got = idx.search(queries[0].tolist(), len(base) + 5, 6)
    assert sorted(i for i, _ in got) == list(range(len(base)))


@pytest.mark.parametrize("nprobe", [0, -1, -2**31])
def test_non_positive_nprobe_on_trained_index_finds_nothing(trained, nprobe):
    idx, _, queries = trained
    assert idx.search(queries[0].tolist(), 5, nprobe) == []


def test_defaults_on_trained_index_answer_from_the_nearest_cluster(trained, tmp_path):
    idx, base, queries = trained
    idx.save_index(str(tmp_path / "trained.ivf"))
    centroids, lists = read_ivf((tmp_path / "trained.ivf").read_bytes())
    # Exhaustive search over the centroids ranks them with the same kernel, equal ones by index.
    ranker = make_index(centroids)
    for q in queries:
        members = lists[ranker.search(q.tolist())[0][0]]
        expected = [(members[i], d) for i, d in exact_answer(base[members], q, 1)]
        assert idx.search(q.tolist()) == expected


def test_default_nprobe_is_one_where_two_probes_answer_differently(tmp_path, native_out):
    # The query at 4 is nearer centroid 0, whose cluster holds only the far vector at -5; the
    # vector at 5, the true nearest, is filed under centroid 10.
    idx = make_index([[-5.0], [5.0]])
    path = tmp_path / "hand.ivf"
    path.write_bytes(ivf_bytes([[0.0], [10.0]], [[0], [1]]))
    idx.load_index(str(path))
    assert idx.search([4.0], 1, 2) == [(1, 1.0)]
    assert idx.search([4.0], 2, 1) == [(0, 81.0)]
    assert idx.search([4.0]) == [(0, 81.0)]
    assert idx.search([4.0], 2) == [(0, 81.0)]
    assert idx.search([4.0], k=2, metric="eucl") == [(0, 81.0)]


def test_vector_added_after_training_is_never_returned(trained):
    idx, base, queries = trained
    q = queries[0].tolist()
    idx.add_vector(q)
    new_id = len(base)
    assert idx.search(q, 1) != [(new_id, 0.0)]
    got = idx.search(q, len(base) + 1, 6)
    assert new_id not in [i for i, _ in got]
    assert len(got) == len(base)
