"""quorant_batch answers whole NumPy batches as loops of the main module's calls would, bit for
bit: search row by row, add vector by vector, assign as training's assignment pass, and copies of
the trained index. It refuses bad arrays and bad thread counts with one-line errors, changing
nothing, and releases the interpreter lock while it works."""
import struct
import sys
import threading

import numpy as np
import pytest

import quorant
import quorant_batch as qb
from process_helpers import run_isolated

FLT_MAX = float(np.finfo(np.float32).max)
# Bounds every wait on another thread: a lock held where it should not be fails the test.
PATIENCE = 60


def bits(a):
    return np.asarray(a, dtype=np.float32).view(np.uint32)


def make_index(rows, simd=False):
    idx = quorant.VectorIndex()
    idx.set_simd(simd)
    for v in rows:
        idx.add_vector(v)
    return idx


def loop_search(idx, queries, k, nprobe, metric, width):
    """The batch answer built from one index.search call per row, padded to width."""
    n = len(queries)
    ids = np.full((n, width), -1, dtype=np.int64)
    dists = np.full((n, width), np.inf, dtype=np.float32)
    for r, q in enumerate(queries):
        answer = idx.search(q, k, nprobe, metric)[:width]
        for j, (i, d) in enumerate(answer):
            ids[r, j] = i
            dists[r, j] = d
    return ids, dists


def assert_same_answer(got, expected):
    (ids, dists), (want_ids, want_dists) = got, expected
    assert ids.dtype == np.int64 and dists.dtype == np.float32
    assert ids.shape == want_ids.shape and dists.shape == want_dists.shape
    np.testing.assert_array_equal(ids, want_ids)
    np.testing.assert_array_equal(bits(dists), bits(want_dists))


def tie_rich_data(n, dim, seed):
    """Small integers: many vectors at exactly equal distances, so tie order is exercised."""
    return np.random.default_rng(seed).integers(-3, 4, size=(n, dim)).astype(np.float32)


@pytest.fixture(scope="module")
def data():
    base = tie_rich_data(700, 12, 1)
    base[5] = np.nan  # a stored vector whose distance is NaN to every query
    base[9] = 0.0     # a zero vector: cosine distance exactly 1
    queries = tie_rich_data(45, 12, 2)  # 45: not a multiple of any block or group size
    queries[3] = np.nan
    queries[4] = 0.0
    queries[6] = base[40]  # a query on top of a stored vector
    return base, queries


@pytest.mark.parametrize("simd", [False, True], ids=["plain", "simd"])
@pytest.mark.parametrize("metric", ["eucl", "cos"])
@pytest.mark.parametrize("trained", [False, True], ids=["untrained", "trained"])
@pytest.mark.parametrize("threads", [1, 2, 7])
def test_search_rows_are_one_query_searches(data, simd, metric, trained, threads):
    base, queries = data
    idx = make_index(base, simd)
    if trained:
        idx.build_index(9, 3, metric)
    for k, nprobe in [(1, 1), (10, 3), (5000, 9), (5, 400)]:  # k above the count, nprobe above C
        width = min(k, len(base))
        got = qb.search(idx, queries, k=k, nprobe=nprobe, metric=metric, threads=threads)
        assert_same_answer(got, loop_search(idx, queries, k, nprobe, metric, width))


@pytest.mark.parametrize("metric", ["eucl", "cos"])
def test_batches_rank_tied_centroids_as_one_query_search_does(data, metric, tmp_path):
    """Duplicated, zero and NaN centroids: a batch's ranking (groups of 32 queries through one
    panel) keeps equal distances by ascending cluster index, as the one-query search does."""
    from quorant_cluster.files import write_ivf

    base, queries = data
    centroids = np.concatenate([base[10:16], base[10:16], np.zeros((2, 12), np.float32),
                                np.full((1, 12), np.nan, np.float32)])
    ids = np.arange(len(base), dtype=np.int32)
    write_ivf(str(tmp_path / "tied.ivf"), centroids, [ids[c::len(centroids)]
                                                      for c in range(len(centroids))])
    idx = make_index(base, simd=True)
    idx.load_index(str(tmp_path / "tied.ivf"))
    for k, nprobe in [(3, 1), (10, 4), (10, 7), (20, 15)]:
        got = qb.search(idx, queries, k=k, nprobe=nprobe, metric=metric, threads=1)
        assert_same_answer(got, loop_search(idx, queries, k, nprobe, metric, k))


@pytest.mark.parametrize("metric", ["eucl", "cos"])
@pytest.mark.parametrize("trained", [False, True], ids=["untrained", "trained"])
@pytest.mark.parametrize("threads", [1, 3])
def test_search_probed_rows_are_one_query_searches_at_their_own_nprobe(data, metric, trained,
                                                                       threads):
    base, queries = data
    idx = make_index(base, simd=True)
    if trained:
        idx.build_index(9, 3, metric)
    # Every count a row can ask for: none, negative, some, all, past the clusters and int32.
    counts = np.resize(np.array([0, -2, 1, 3, 9, 40, 2**40], dtype=np.int64), len(queries))
    for k in (1, 10, 5000):
        ids, dists = qb.search_probed(idx, queries, counts, k=k, metric=metric,
                                      threads=threads)
        width = min(k, len(base))
        for r, q in enumerate(queries):
            want = loop_search(idx, [q], k, int(min(counts[r], 2**31 - 1)), metric, width)
            assert_same_answer((ids[r:r + 1], dists[r:r + 1]), want)
    unsigned = qb.search_probed(idx, queries, np.abs(counts).astype(np.uint64), k=4)
    assert_same_answer(unsigned, qb.search_probed(idx, queries, np.abs(counts), k=4))


@pytest.mark.parametrize("family", ["pq4", "rabitq"])
def test_search_codes_probed_rows_are_one_query_searches_at_their_own_nprobe(data, family):
    base, queries = data
    idx = make_index(base, simd=True)
    idx.build_index(9, 3, "eucl")
    codes = qb.encode(idx, family)
    counts = np.resize(np.array([0, -2, 1, 3, 9, 40], dtype=np.int64), len(queries))
    mask = np.arange(len(base)) % 3 != 0
    for rerank, keep in [(None, None), (7, mask)]:
        ids, dists = qb.search_codes_probed(idx, codes, queries, counts, k=10, rerank=rerank,
                                            filter=keep, threads=3)
        for r, q in enumerate(queries):
            want = qb.search_codes(idx, codes, q[None, :], 10, int(counts[r]), rerank,
                                   filter=keep)
            assert_same_answer((ids[r:r + 1], dists[r:r + 1]), want)


@pytest.mark.parametrize("nprobes, exc, message", [
    pytest.param(np.ones(3, np.int32), ValueError, "nprobes holds 3 entries for 45 query rows",
                 id="too-few"),
    pytest.param(np.ones(45), TypeError, "nprobes must be a 1-D array of integers, not 1-D "
                 "float64", id="floats"),
    pytest.param(np.ones((45, 1), np.int32), TypeError, "nprobes must be a 1-D array of "
                 "integers, not 2-D int32", id="two-dimensional"),
])
def test_search_probed_refuses_bad_counts(data, nprobes, exc, message):
    base, queries = data
    idx = make_index(base)
    idx.build_index(4, 1)
    with pytest.raises(exc) as e:
        qb.search_probed(idx, queries, nprobes)
    assert str(e.value) == message


@pytest.mark.parametrize("k, nprobe, width", [
    pytest.param(0, 1, 0, id="k-zero"),
    pytest.param(-3, 1, 0, id="k-negative"),
    pytest.param(2, 0, 2, id="nprobe-zero-pads-every-row"),
])
def test_search_edges_keep_the_shape(data, k, nprobe, width):
    base, queries = data
    idx = make_index(base)
    idx.build_index(4, 1)
    got = qb.search(idx, queries, k=k, nprobe=nprobe)
    assert_same_answer(got, loop_search(idx, queries, k, nprobe, "eucl", width))


def test_search_on_an_empty_index_and_an_empty_batch(empty_index):
    ids, dists = qb.search(empty_index, np.zeros((3, 0), np.float32), k=4)
    assert ids.shape == dists.shape == (3, 0)
    idx = make_index([[1.0, 2.0]])
    ids, dists = qb.search(idx, np.zeros((0, 2), np.float32), k=4)
    assert ids.shape == dists.shape == (0, 1)


@pytest.mark.parametrize("metric, distance", [("eucl", 0.0), ("cos", 1.0)])
def test_search_over_empty_vectors(metric, distance):
    idx = quorant.VectorIndex()
    qb.add(idx, np.zeros((5, 0), np.float32))
    ids, dists = qb.search(idx, np.zeros((2, 0), np.float32), k=3, metric=metric)
    assert ids.tolist() == [[0, 1, 2]] * 2 and dists.tolist() == [[distance] * 3] * 2
    assert_same_answer((ids, dists), loop_search(idx, [[], []], 3, 1, metric, 3))


def test_probing_rows_shorter_than_k_are_padded():
    idx = make_index([[0.0], [1.0], [10.0], [11.0]])
    idx.build_index(2, 5)
    ids, dists = qb.search(idx, np.array([[0.5], [10.5]], np.float32), k=3)
    assert ids.shape == (2, 3)
    assert list(ids[:, 2]) == [-1, -1] and np.all(np.isinf(dists[:, 2]))
    assert_same_answer((ids, dists), loop_search(idx, [[0.5], [10.5]], 3, 1, "eucl", 3))


@pytest.mark.parametrize("convert", [
    pytest.param(lambda q: q.astype(np.float64) / 3, id="float64-rounded"),
    pytest.param(lambda q: q.astype(np.int64), id="int64"),
    pytest.param(lambda q: q.astype(np.float32)[:, ::-1], id="strided-view"),
    pytest.param(lambda q: q.astype(">f4"), id="big-endian"),
    pytest.param(lambda q: (q > 0), id="bool"),
    pytest.param(lambda q: q.tolist(), id="nested-lists"),
])
def test_search_converts_rows_as_search_converts_a_query(data, convert):
    base, queries = data
    idx = make_index(base, simd=True)
    given = convert(np.nan_to_num(queries))
    rows = [list(map(float, r)) for r in np.asarray(given)]
    got = qb.search(idx, given, k=4)
    assert_same_answer(got, loop_search(idx, rows, 4, 1, "eucl", 4))


@pytest.mark.parametrize("queries, exc, message", [
    pytest.param(np.zeros(4, np.float32), ValueError, "queries must be a 2-D array, not 1-D",
                 id="one-dimensional"),
    pytest.param(np.zeros((2, 2, 4), np.float32), ValueError,
                 "queries must be a 2-D array, not 3-D", id="three-dimensional"),
    pytest.param(np.zeros((2, 3), np.float32), RuntimeError, "Query dim=3 != index dim=4",
                 id="wrong-width"),
    pytest.param(np.zeros((0, 3), np.float32), RuntimeError, "Query dim=3 != index dim=4",
                 id="wrong-width-no-rows"),
    pytest.param(np.array([["a", "b", "c", "d"]]), TypeError,
                 "queries must hold real numbers, not <U1", id="strings"),
    pytest.param(np.zeros((1, 4), complex), TypeError,
                 "queries must hold real numbers, not complex128", id="complex"),
    pytest.param(np.array([[1.0, None, 2.0, 3.0]], dtype=object), TypeError,
                 "queries must hold real numbers, not object", id="objects"),
])
def test_search_refuses_bad_arrays(queries, exc, message):
    idx = make_index([[1.0, 2.0, 3.0, 4.0]])
    with pytest.raises(exc) as info:
        qb.search(idx, queries)
    assert str(info.value) == message


def test_wrong_width_is_the_one_query_error():
    idx = make_index([[1.0, 2.0, 3.0, 4.0]])
    with pytest.raises(RuntimeError) as one:
        idx.search([1.0, 2.0, 3.0])
    with pytest.raises(RuntimeError) as batch:
        qb.search(idx, np.zeros((5, 3), np.float32))
    assert str(batch.value) == str(one.value)


@pytest.mark.parametrize("threads", [0, -1])
@pytest.mark.parametrize("call", [
    pytest.param(lambda idx, t: qb.search(idx, np.zeros((1, 2), np.float32), threads=t),
                 id="search"),
    pytest.param(lambda idx, t: qb.assign(np.zeros((1, 2)), np.zeros((1, 2)), threads=t),
                 id="assign"),
])
def test_thread_counts_below_one_are_refused(call, threads):
    idx = make_index([[1.0, 2.0]])
    with pytest.raises(ValueError, match="^threads must be at least 1$"):
        call(idx, threads)


@pytest.mark.parametrize("call", [
    pytest.param(lambda idx: qb.search(idx, np.zeros((1, 2), np.float32)), id="search"),
    pytest.param(lambda idx: qb.add(idx, np.zeros((1, 2), np.float32)), id="add"),
    pytest.param(lambda idx: qb.assign(idx, np.zeros((1, 2), np.float32)), id="assign"),
    pytest.param(qb.centroids, id="centroids"),
    pytest.param(qb.lists, id="lists"),
])
def test_an_instance_whose_init_never_ran_is_refused(call):
    bare = quorant.VectorIndex.__new__(quorant.VectorIndex)
    never = r"^quorant\.VectorIndex\.__init__\(\) was never called on this object$"
    with pytest.raises(TypeError, match=never):
        call(bare)


# ---- add ------------------------------------------------------------------------------------

def stored(idx):
    n = count(idx)
    return np.array([idx.get_vector(i) for i in range(n)], dtype=np.float32).reshape(n, -1)


def count(idx):
    n = 0
    while True:
        try:
            idx.get_vector(n)
        except IndexError:
            return n
        n += 1


@pytest.mark.parametrize("rows", [
    pytest.param(np.array([[1.5, -2.0, 3.25]], np.float32), id="float32"),
    pytest.param(np.array([[0.1, 1 / 3, 3.5e38], [1e-46, -0.0, 7.0]]), id="float64-rounded"),
    pytest.param(np.array([[1, 2, 3], [4, 5, 6]]), id="int"),
    pytest.param(np.array([[0x7FA00000, 0xFFC00001, 0x7F800000]], np.uint32).view(np.float32),
                 id="signalling-nan-quieted"),
])
def test_add_stores_what_a_loop_of_add_vector_stores(rows):
    batch, loop = quorant.VectorIndex(), quorant.VectorIndex()
    qb.add(batch, rows)
    for r in np.asarray(rows):
        loop.add_vector(r.astype(np.float64).tolist() if r.dtype != np.float32 else r)
    assert count(batch) == count(loop) == len(rows)
    np.testing.assert_array_equal(bits(stored(batch)), bits(stored(loop)))


def test_add_appends_after_earlier_vectors_and_fixes_dim():
    idx = quorant.VectorIndex()
    qb.add(idx, np.zeros((0, 5), np.float32))  # nothing: the dimension stays open
    qb.add(idx, np.array([[1.0, 2.0]], np.float32))
    idx.add_vector([3.0, 4.0])
    qb.add(idx, np.array([[5.0, 6.0], [7.0, 8.0]]))
    assert stored(idx).tolist() == [[1, 2], [3, 4], [5, 6], [7, 8]]
    assert idx.search([7.0, 8.0], 1) == [(3, 0.0)]


@pytest.mark.parametrize("rows, message", [
    pytest.param(np.zeros((3, 3), np.float32), "Vector dimension mismatch.", id="wrong-width"),
    pytest.param(np.zeros(2, np.float32), "vectors must be a 2-D array, not 1-D",
                 id="one-dimensional"),
    pytest.param(np.array([["x", "y"]]), "vectors must hold real numbers, not <U1", id="strings"),
])
def test_add_refuses_the_whole_batch(rows, message):
    idx = make_index([[1.0, 2.0], [3.0, 4.0]])
    idx.build_index(2, 1)
    before = qb.search(idx, np.array([[1.0, 2.0]]), k=2, nprobe=2)
    with pytest.raises((RuntimeError, ValueError, TypeError)) as info:
        qb.add(idx, rows)
    assert str(info.value) == message
    assert count(idx) == 2
    assert_same_answer(qb.search(idx, np.array([[1.0, 2.0]]), k=2, nprobe=2), before)


def test_add_to_a_mapped_index_is_refused(tmp_path):
    idx = make_index([[1.0, 2.0]])
    path = str(tmp_path / "v.fvecs")
    idx.write_fvecs(path)
    mapped = quorant.VectorIndex()
    mapped.load_fvecs(path)
    with pytest.raises(RuntimeError, match=r"^Cannot add vectors to a read-only mmap index\.$"):
        qb.add(mapped, np.zeros((2, 2), np.float32))
    assert count(mapped) == 1


# ---- assign, centroids, lists ------------------------------------------------------------------

def loop_assign(centroids, vectors, metric, simd):
    """Training's pick by a loop of k=1 searches over an index holding the centroids: the first
    centroid at the smallest distance, 0 when no distance is below FLT_MAX."""
    finder = make_index(np.asarray(centroids, np.float32), simd)
    out = []
    for v in np.asarray(vectors, np.float32):
        (c, d), = finder.search(v, 1, 1, metric)
        out.append(c if d < FLT_MAX else 0)
    return np.array(out, dtype=np.int32)


@pytest.mark.parametrize("metric", ["eucl", "cos"])
@pytest.mark.parametrize("threads", [1, 2, 7])
def test_assign_to_an_array_is_the_training_pick(data, metric, threads):
    base, queries = data
    centroids = base[:37].copy()  # ties and duplicates, a NaN and a zero centroid among them
    vectors = np.concatenate([base, queries, np.full((1, 12), 3e38, np.float32)])  # overflows
    got = qb.assign(centroids, vectors, metric=metric, threads=threads)
    assert got.dtype == np.int32
    np.testing.assert_array_equal(got, loop_assign(centroids, vectors, metric, simd=True))


@pytest.mark.parametrize("simd", [False, True], ids=["plain", "simd"])
@pytest.mark.parametrize("metric", ["eucl", "cos"])
def test_assign_to_an_index_uses_its_centroids_and_kernel(data, simd, metric):
    base, queries = data
    idx = make_index(np.nan_to_num(base), simd)
    idx.build_index(11, 2)
    got = qb.assign(idx, queries, metric=metric)
    np.testing.assert_array_equal(got, loop_assign(qb.centroids(idx), queries, metric, simd))


def read_ivf(path):
    with open(path, "rb") as f:
        raw = f.read()
    _, _, count_, dim = struct.unpack_from("<4sHii", raw)
    at = 14
    centroids = np.frombuffer(raw, np.float32, count_ * dim, at).reshape(count_, dim)
    at += 4 * count_ * dim
    lists = []
    for _ in range(count_):
        (n,) = struct.unpack_from("<i", raw, at)
        lists.append(np.frombuffer(raw, np.int32, n, at + 4))
        at += 4 + 4 * n
    return centroids, lists


def test_centroids_and_lists_are_what_save_index_writes(data, tmp_path):
    base, _ = data
    idx = make_index(np.nan_to_num(base))
    idx.build_index(6, 2)
    path = str(tmp_path / "i.ivf")
    idx.save_index(path)
    want_centroids, want_lists = read_ivf(path)
    got = qb.centroids(idx)
    assert got.dtype == np.float32 and got.shape == (6, 12)
    np.testing.assert_array_equal(bits(got), bits(want_centroids))
    lists = qb.lists(idx)
    assert len(lists) == 6 and all(a.dtype == np.int32 for a in lists)
    for a, b in zip(lists, want_lists):
        np.testing.assert_array_equal(a, b)
    # Copies: changing them leaves the index as it was.
    got[:] = 0
    lists[0][:] = -1
    np.testing.assert_array_equal(bits(qb.centroids(idx)), bits(want_centroids))
    np.testing.assert_array_equal(qb.lists(idx)[0], want_lists[0])


@pytest.mark.parametrize("call, exc, message", [
    pytest.param(qb.centroids, RuntimeError, "The index is not trained.", id="centroids-untrained"),
    pytest.param(qb.lists, RuntimeError, "The index is not trained.", id="lists-untrained"),
    pytest.param(lambda idx: qb.assign(idx, np.zeros((1, 2))), RuntimeError,
                 "The index is not trained.", id="assign-untrained"),
    pytest.param(lambda idx: qb.assign(np.zeros((2, 2)), np.zeros((1, 3))), RuntimeError,
                 "Vector dim=3 != centroid dim=2", id="assign-wrong-width"),
    pytest.param(lambda idx: qb.assign(np.zeros((0, 2)), np.zeros((1, 2))), RuntimeError,
                 "No centroids to assign vectors to.", id="assign-no-centroids"),
    pytest.param(lambda idx: qb.assign(np.zeros(2), np.zeros((1, 2))), ValueError,
                 "centroids must be a 2-D array, not 1-D", id="assign-centroids-1d"),
])
def test_copies_and_assign_refuse(call, exc, message):
    idx = make_index([[1.0, 2.0], [3.0, 4.0]])
    with pytest.raises(exc) as info:
        call(idx)
    assert str(info.value) == message


# ---- threads and locks -------------------------------------------------------------------------

def test_batch_beside_a_concurrent_adder_answers_consistent_states():
    """Every add completes, and every row is the answer of the index as it stood at some moment:
    the vectors added so far are a prefix of the adder's sequence."""
    rng = np.random.default_rng(7)
    base = rng.integers(-5, 6, size=(400, 8)).astype(np.float32)
    queries = rng.integers(-5, 6, size=(60, 8)).astype(np.float32)
    extra = np.repeat(queries, 2, axis=0)  # each lands at distance 0 from a query
    idx = make_index(base)
    done = threading.Event()
    errors = []

    def adder():
        try:
            for v in extra:
                idx.add_vector(v)
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)
        finally:
            done.set()

    answers = []
    t = threading.Thread(target=adder)
    t.start()
    while not done.is_set():
        answers.append(qb.search(idx, queries, k=3, threads=3))
    answers.append(qb.search(idx, queries, k=3, threads=3))
    t.join(PATIENCE)
    assert not t.is_alive() and not errors
    assert count(idx) == len(base) + len(extra)

    ref = make_index(base)
    pending = {(a, r) for a in range(len(answers)) for r in range(len(queries))}
    for n_added in range(len(extra) + 1):
        if n_added:
            ref.add_vector(extra[n_added - 1])
        for a, r in list(pending):
            want = loop_search(ref, queries[r:r + 1], 3, 1, "eucl", 3)
            got = (answers[a][0][r:r + 1], answers[a][1][r:r + 1])
            if np.array_equal(got[0], want[0]) and np.array_equal(bits(got[1]), bits(want[1])):
                pending.discard((a, r))
    assert not pending


def test_another_python_thread_runs_during_a_batch():
    """With a long switch interval a thread that holds the interpreter lock keeps it for a whole
    native call, so the main thread counts steps during the batch only if the batch released it."""
    rng = np.random.default_rng(3)
    idx = quorant.VectorIndex()
    qb.add(idx, rng.standard_normal((50_000, 64)).astype(np.float32))
    queries = rng.standard_normal((400, 64)).astype(np.float32)
    in_call = threading.Event()
    finished = threading.Event()

    def batch():
        in_call.set()
        try:
            qb.search(idx, queries, k=5, threads=1)
        finally:
            finished.set()

    interval = sys.getswitchinterval()
    sys.setswitchinterval(0.5)
    try:
        t = threading.Thread(target=batch)
        t.start()
        assert in_call.wait(PATIENCE)
        steps = 0
        while not finished.is_set():
            steps += 1
        t.join(PATIENCE)
    finally:
        sys.setswitchinterval(interval)
    assert not t.is_alive()
    assert steps > 0



def test_a_batch_larger_than_one_round_of_distances():
    """Enough queries probing enough lists that a block's distances are kept round by round."""
    rng = np.random.default_rng(11)
    idx = make_index(rng.integers(0, 50, size=(5000, 2)).astype(np.float32))
    idx.build_index(5, 1)
    queries = rng.integers(0, 50, size=(1100, 2)).astype(np.float32)
    got = qb.search(idx, queries, k=3, nprobe=5, threads=1)
    assert_same_answer(got, loop_search(idx, queries, 3, 5, "eucl", 3))


# Where two NaNs meet, the result's sign depends on the compiler's operand order: every NaN
# distance is the one quiet NaN, so the batch answers with search's bits also there.
SPECIAL = np.array([0.0, 1.0, np.inf, -np.inf, np.nan, -np.nan], np.float32)


@pytest.mark.parametrize("simd", [False, True], ids=["plain", "simd"])
@pytest.mark.parametrize("metric", ["eucl", "cos"])
@pytest.mark.parametrize("base, queries", [
    pytest.param([[np.inf, 0, 0, 0]], [[np.inf, np.nan, 0, 0]], id="inf-minus-inf-then-nan"),
    pytest.param(SPECIAL[np.random.default_rng(3).integers(0, 6, (37, 4))],
                 SPECIAL[np.random.default_rng(4).integers(0, 6, (40, 4))], id="specials-dim4"),
    pytest.param(SPECIAL[np.random.default_rng(5).integers(0, 6, (37, 13))],
                 SPECIAL[np.random.default_rng(6).integers(0, 6, (40, 13))], id="specials-dim13"),
])
def test_nan_bits_are_search_bits(simd, metric, base, queries):
    base, queries = np.asarray(base, np.float32), np.asarray(queries, np.float32)
    idx = make_index(base, simd)
    k = len(base)
    got = qb.search(idx, queries, k=k, metric=metric)
    assert_same_answer(got, loop_search(idx, queries, k, 1, metric, k))


@pytest.mark.parametrize("metric", ["euclid", "COS", "", "cos "])
def test_batch_metrics_are_named_exactly(data, metric):
    base, queries = data
    idx = make_index(base)
    idx.build_index(3, 1)
    message = f"metric must be 'eucl' or 'cos', not {metric!r}"
    for call in (lambda: qb.search(idx, queries, metric=metric),
                 lambda: qb.assign(idx, queries, metric=metric),
                 lambda: qb.assign(qb.centroids(idx), queries, metric=metric)):
        with pytest.raises(ValueError) as err:
            call()
        assert str(err.value) == message
    # The index's own methods keep their rule: every string but "cos" is Euclidean.
    q = list(map(float, queries[0]))
    assert idx.search(q, 3, 1, metric) == idx.search(q, 3, 1, "eucl")


# Each entry point called for the first time from several threads at once, in a fresh
# interpreter (the first call is where a one-time initialisation could deadlock).
FIRST_CALLS = """
    import sys, threading
    import numpy as np
    import quorant, quorant_batch as qb
    which, shard_manifest = sys.argv[1], sys.argv[2]
    idx = quorant.VectorIndex()
    for i in range(64):
        idx.add_vector([float(i), 1.0])
    rows = np.ones((40, 2), np.float32)
    if which == "in-process":
        from quorant_cluster import InProcessIndex
        local = InProcessIndex(shard_manifest, threads=2)
        call = lambda: local.search_batch(rows, k=3)
    else:
        call = {"search": lambda: qb.search(idx, rows, k=3),
                "assign": lambda: qb.assign(rows[:3], rows),
                "add": lambda: qb.add(idx, rows)}[which]
    start = threading.Barrier(16)
    def first_call():
        start.wait()
        call()
    threads = [threading.Thread(target=first_call) for _ in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print("returned")
"""


@pytest.mark.parametrize("which", ["search", "assign", "add", "in-process"])
def test_first_calls_from_many_threads_return(which, tmp_path):
    from cluster_helpers import make_shards
    mpath = make_shards(str(tmp_path), np.ones((50, 2), np.float32), 2)
    result = run_isolated(FIRST_CALLS, which, mpath, timeout=30)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[-1] == "returned"


# A batch that takes minutes (many times the wait), interrupted half a second in: Ctrl-C raises
# KeyboardInterrupt at once, the workers stop, and the index answers as before.
INTERRUPTED = """
    import os, signal, sys, threading
    import numpy as np
    import quorant, quorant_batch as qb
    which, threads = sys.argv[1], int(sys.argv[2])
    rng = np.random.default_rng(0)
    idx = quorant.VectorIndex()
    base = rng.random((100000, 64), dtype=np.float32)
    qb.add(idx, base)
    probe = rng.random((5, 64), dtype=np.float32)
    before = qb.search(idx, probe, k=3)
    rows = rng.random((400000, 64), dtype=np.float32)
    centroids = rng.random((100000, 64), dtype=np.float32)
    threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT)).start()
    try:
        if which == "search":
            qb.search(idx, rows, k=1, threads=threads)
        else:
            qb.assign(centroids, rows, threads=threads)
        print("finished")
    except KeyboardInterrupt:
        print("interrupted")
    after = qb.search(idx, probe, k=3)
    assert idx.get_vector(99999) == list(map(float, base[99999]))
    assert all(np.array_equal(a, b) for a, b in zip(before, after))
    print("unchanged")
"""


@pytest.mark.parametrize("which, threads", [("search", 1), ("search", 3), ("assign", 3)])
def test_ctrl_c_stops_a_batch_at_once(which, threads):
    result = run_isolated(INTERRUPTED, which, threads, timeout=30)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[-2:] == ["interrupted", "unchanged"]


def test_status_silenced_drops_native_status_lines_only(native_out):
    with qb.status_silenced() as quiet:
        assert isinstance(quiet, qb.status_silenced)
        idx = quorant.VectorIndex()
        with qb.status_silenced():
            idx.set_simd(True)
        idx.set_simd(False)  # still inside the outer block
        print("python output", flush=True)
    assert native_out() == "python output\n"
    idx.set_simd(True)
    assert native_out() == "SIMD: enabled\n"


def test_status_silenced_blocks_overlapping_across_threads(native_out):
    inside, leave = threading.Event(), threading.Event()

    def hold():
        with qb.status_silenced():
            inside.set()
            leave.wait(PATIENCE)

    other = threading.Thread(target=hold)
    other.start()
    assert inside.wait(PATIENCE)
    with qb.status_silenced():
        quorant.VectorIndex()
    quorant.VectorIndex()  # the other thread's block is still active
    leave.set()
    other.join(PATIENCE)
    assert not other.is_alive()
    quorant.VectorIndex()
    assert native_out() == "VectorIndex initialised!\n"
