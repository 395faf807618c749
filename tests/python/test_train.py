"""build_index as a Python user sees it: refusals, status lines, and what the trained index does
for every random start (training is seeded from the system's random device)."""
import numpy as np
import pytest

import quorant
from quorant_cluster.files import write_fvecs


def make_index(vectors, simd=False):
    idx = quorant.VectorIndex()
    for v in vectors:
        idx.add_vector(list(map(float, v)))
    idx.set_simd(simd)
    return idx


def probed_ids(idx, query, num_vectors, nprobe, metric="eucl"):
    return [i for i, _ in idx.search(list(map(float, query)), k=num_vectors, nprobe=nprobe,
                                     metric=metric)]


def status(clusters, epochs):
    lines = [f"Training IVF index: {clusters} clusters, {epochs} epochs.\n"]
    lines += [f"KMeans epoch [{e}/{epochs}] done.\n" for e in range(1, epochs + 1)]
    return "".join(lines) + "Indexing complete.\n"


@pytest.fixture
def random_vectors():
    return np.random.default_rng(5).normal(size=(120, 9)).astype(np.float32)


@pytest.mark.parametrize("clusters, message", [
    pytest.param(4, "Not enough vectors to fill 4 clusters.", id="more-clusters-than-vectors"),
    pytest.param(0, "Cannot index 3 vectors in 0 clusters.", id="zero-clusters-with-vectors"),
])
def test_refused_training_prints_nothing_and_keeps_the_index(three_vectors, native_out, clusters,
                                                             message):
    three_vectors.build_index(2, 3)
    before = [three_vectors.search(v, k=3, nprobe=1) for v in ([0, 0], [3, 4], [1, 1])]
    native_out()
    with pytest.raises(RuntimeError) as err:
        three_vectors.build_index(clusters)
    assert str(err.value) == message
    assert native_out() == ""
    assert [three_vectors.search(v, k=3, nprobe=1) for v in ([0, 0], [3, 4], [1, 1])] == before


def test_negative_clusters_raise_value_error_after_first_line(three_vectors, native_out):
    with pytest.raises(ValueError):
        three_vectors.build_index(-1)
    assert native_out() == "Training IVF index: -1 clusters, 10 epochs.\n"
    assert three_vectors.search([3.0, 4.0], k=1, nprobe=1) == [(1, 0.0)]  # still exhaustive


@pytest.mark.parametrize("epochs", [0, 3, -2])
def test_status_lines(three_vectors, native_out, epochs):
    three_vectors.build_index(2, epochs)
    assert native_out() == status(2, epochs)


def test_no_epochs_files_every_id_in_list_zero(three_vectors):
    three_vectors.build_index(2, 0)
    # Each probe of the nearest cluster finds either list 0 (everything) or the empty list 1.
    results = [sorted(probed_ids(three_vectors, v, 3, 1)) for v in ([0, 0], [3, 4], [1, 1])]
    assert all(r in ([0, 1, 2], []) for r in results)
    assert [0, 1, 2] in results


@pytest.mark.parametrize("simd", [False, True])
def test_as_many_clusters_as_distinct_vectors(simd):
    vectors = [[0.0, 0.0, 1.0], [5.0, -1.0, 2.0], [-3.0, 4.0, 0.5], [2.0, 2.0, -7.0]]
    idx = make_index(vectors, simd)
    idx.build_index(4, 3)
    # Each centroid is one stored vector and each list holds just that vector.
    for i, v in enumerate(vectors):
        assert idx.search(v, k=4, nprobe=1) == [(i, 0.0)]


def test_two_separated_groups_become_the_two_lists():
    rng = np.random.default_rng(1)
    groups = {0: [], 1: []}
    vectors = []
    for i in range(30):
        g = int(rng.integers(0, 2))
        groups[g].append(i)
        vectors.append(np.full(4, 100.0 * g) + rng.normal(0, 0.01, 4))
    idx = make_index(vectors)
    idx.build_index(2)
    for g, ids in groups.items():
        assert sorted(probed_ids(idx, np.full(4, 100.0 * g), 30, 1)) == ids


def test_tie_between_identical_centroids_goes_to_the_lower_one():
    # With as many clusters as vectors, both copies of (0, 0) are initial centroids.
    idx = make_index([[0.0, 0.0], [0.0, 0.0], [10.0, 10.0]])
    idx.build_index(3, 1)
    # The two (0, 0) centroids tie; search probes the lower one first, and it holds both ids.
    assert idx.search([0.0, 0.0], k=3, nprobe=1) == [(0, 0.0), (1, 0.0)]
    assert idx.search([0.0, 0.0], k=3, nprobe=2) == [(0, 0.0), (1, 0.0)]


@pytest.mark.parametrize("metric", ["eucl", "cos"])
@pytest.mark.parametrize("simd", [False, True])
def test_every_id_in_exactly_one_list(random_vectors, metric, simd):
    idx = make_index(random_vectors, simd)
    idx.build_index(7, 4, metric)
    n = len(random_vectors)
    for q in random_vectors[:5]:
        assert sorted(probed_ids(idx, q, n, 7, metric)) == list(range(n))


def test_mapped_training_leaves_the_file_alone(tmp_path, random_vectors, native_out):
    n = len(random_vectors)
    path = tmp_path / "base.fvecs"
    write_fvecs(str(path), random_vectors)
    before = path.read_bytes()
    idx = quorant.VectorIndex()
    idx.load_fvecs(str(path))
    idx.set_simd(True)
    native_out()
    idx.build_index(5, 2)
    assert native_out() == status(5, 2)
    assert sorted(probed_ids(idx, random_vectors[0], n, 5)) == list(range(n))
    assert path.read_bytes() == before


def test_empty_index_with_zero_clusters_trains(empty_index, native_out):
    empty_index.build_index(0, 2)
    assert native_out() == status(0, 2)
    assert empty_index.search([], k=1, nprobe=1) == []  # trained: no clusters to probe
