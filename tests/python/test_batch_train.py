"""quorant_batch.train: build_index's training on every core. The oracle is the training rule
itself, run in NumPy on small data (each epoch's assignment by the batch module's assign, which
is training's assignment pass, then each cluster's float32 sum in ascending id order and the
rounded reciprocal); every thread count must give its bits."""
import threading

import numpy as np
import pytest

import quorant
import quorant_batch as qb

# Bounds every wait on another thread.
PATIENCE = 60


def bits(a):
    return np.asarray(a, dtype=np.float32).view(np.uint32)


def make_index(x, simd):
    idx = quorant.VectorIndex()
    idx.set_simd(simd)
    qb.add(idx, x)
    return idx


def lloyd_oracle(x, start, epochs, metric, simd):
    """Centroids and lists of the training rule from `start`, one vector at a time."""
    cents = np.array(start, dtype=np.float32)
    assignment = np.zeros(len(x), dtype=np.int32)
    for _ in range(epochs):
        assignment = qb.assign(cents, x, metric) if simd else qb.assign(
            _plain_index(cents), x, metric)
        for c in range(len(cents)):
            members = np.flatnonzero(assignment == c)
            if len(members) == 0:
                continue
            s = np.zeros(x.shape[1], dtype=np.float32)
            for i in members:  # one float32 add per member, in id order
                s += x[i]
            cents[c] = (np.float32(1) / np.float32(len(members))) * s
    lists = [np.flatnonzero(assignment == c).astype(np.int32) for c in range(len(cents))]
    return cents, lists


def _plain_index(cents):
    """An index trained on exactly these centroids with the plain kernels: assign() then picks
    with them, as a plain-kernel training does."""
    idx = make_index(cents, simd=False)
    qb.train(idx, centroids=cents, epochs=0)
    return idx


def data(n, dim, seed):
    """Overlapping clusters, so that many vectors change cluster from epoch to epoch, with small
    integers mixed in for exact ties."""
    rng = np.random.default_rng(seed)
    centres = rng.normal(0, 3, size=(6, dim))
    x = centres[rng.integers(0, 6, size=n)] + rng.normal(0, 2, size=(n, dim))
    x[: n // 4] = np.rint(x[: n // 4])
    return x.astype(np.float32)


@pytest.fixture(scope="module")
def small():
    return data(1200, 9, 3)


@pytest.mark.parametrize("simd", [False, True], ids=["plain", "simd"])
@pytest.mark.parametrize("metric", ["eucl", "cos"])
def test_training_follows_the_rule_for_every_thread_count(small, metric, simd):
    start = small[[5, 100, 7, 900, 33, 2, 640, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20]]
    want_cents, want_lists = lloyd_oracle(small, start, 4, metric, simd)
    for threads in (1, 2, 3, 8):
        idx = make_index(small, simd)
        qb.train(idx, centroids=start, epochs=4, metric=metric, threads=threads)
        np.testing.assert_array_equal(bits(qb.centroids(idx)), bits(want_cents))
        got_lists = qb.lists(idx)
        assert len(got_lists) == len(want_lists)
        for got, want in zip(got_lists, want_lists):
            np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("simd", [False, True], ids=["plain", "simd"])
@pytest.mark.parametrize("metric", ["eucl", "cos"])
@pytest.mark.parametrize("clusters", [40, 257])
def test_every_thread_count_gives_the_one_thread_bits(metric, simd, clusters):
    x = data(20_000, 24, 4)  # several blocks of parallel work, and groups of every fill
    runs = []
    for threads in (1, 2, 5, 8):
        idx = make_index(x, simd)
        stats = qb.train(idx, clusters, 6, metric, seed=11, threads=threads)
        runs.append((bits(qb.centroids(idx)), qb.lists(idx), stats))
    one = runs[0]
    assert sum(e["skipped"] for e in one[2]) > 0  # the pruned pass ran
    for cents, lists, stats in runs[1:]:
        np.testing.assert_array_equal(cents, one[0])
        assert all(np.array_equal(a, b) for a, b in zip(lists, one[1]))
        assert stats == one[2]


def test_a_seed_picks_build_indexs_start():
    x = data(500, 5, 6)
    idx = make_index(x, simd=True)
    qb.train(idx, 8, epochs=0, seed=123)
    cents = qb.centroids(idx)
    picks = [int(np.flatnonzero((x == c).all(1))[0]) for c in cents]
    assert len(set(picks)) == 8  # distinct stored vectors, as build_index picks them
    again = make_index(x, simd=True)
    qb.train(again, 8, epochs=0, seed=123)
    np.testing.assert_array_equal(bits(qb.centroids(again)), bits(cents))
    assert [len(v) for v in qb.lists(idx)] == [500] + [0] * 7  # epochs 0: every id in list 0


def test_searches_after_training_answer_as_after_build_index(small):
    """The installed state is build_index's: a search probes it the same way."""
    idx = make_index(small, simd=True)
    qb.train(idx, 12, 3, seed=5, threads=4)
    twin = make_index(small, simd=True)
    qb.train(twin, centroids=qb.centroids(idx), epochs=0)
    q = small[:20] + 0.25
    ids, dists = qb.search(idx, q, k=5, nprobe=2)
    for r in range(len(q)):
        assert [i for i, _ in idx.search(q[r].tolist(), 5, 2)] == ids[r].tolist()


def test_mapped_mode_trains_from_the_mapped_vectors(small, tmp_path):
    path = str(tmp_path / "x.fvecs")
    make_index(small, simd=True).write_fvecs(path)
    mapped = quorant.VectorIndex()
    mapped.set_simd(True)
    mapped.load_fvecs(path)
    qb.train(mapped, 10, 3, seed=9, threads=3)
    memory = make_index(small, simd=True)
    qb.train(memory, 10, 3, seed=9, threads=1)
    np.testing.assert_array_equal(bits(qb.centroids(mapped)), bits(qb.centroids(memory)))


def test_progress_reports_every_epoch_on_the_calling_thread(small):
    seen = []
    idx = make_index(small, simd=True)
    qb.train(idx, 4, 3, seed=1, threads=4,
             progress=lambda e, n: seen.append((e, n, threading.get_ident())))
    assert seen == [(e, 3, threading.get_ident()) for e in (1, 2, 3)]


def test_a_failing_progress_callback_changes_nothing(small):
    idx = make_index(small, simd=True)
    qb.train(idx, 4, 1, seed=1)
    before = bits(qb.centroids(idx))

    def stop(epoch, epochs):
        if epoch == 2:
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        qb.train(idx, 6, 5, seed=2, progress=stop)
    np.testing.assert_array_equal(bits(qb.centroids(idx)), before)
    assert len(qb.lists(idx)) == 4


@pytest.mark.parametrize("kwargs, exc, message", [
    pytest.param(dict(num_clusters=5), RuntimeError, "^Not enough vectors to fill 5 clusters.$",
                 id="too-many-clusters"),
    pytest.param(dict(num_clusters=0), RuntimeError, "^Cannot index 3 vectors in 0 clusters.$",
                 id="zero-clusters"),
    pytest.param(dict(num_clusters=-1), ValueError, "negative", id="negative"),
    pytest.param(dict(), ValueError, "^Pass num_clusters or centroids.$", id="neither"),
    pytest.param(dict(centroids=np.zeros((2, 2)), seed=1), ValueError,
                 "^Pass seed or centroids, not both.$", id="both"),
    pytest.param(dict(num_clusters=3, centroids=np.zeros((2, 2))), ValueError,
                 "^num_clusters=3 but 2 centroids were given.$", id="count-mismatch"),
    pytest.param(dict(centroids=np.zeros((2, 3))), RuntimeError,
                 "^Centroid dim=3 != index dim=2$", id="dim-mismatch"),
    pytest.param(dict(num_clusters=2, threads=0), ValueError, "^threads must be at least 1$",
                 id="threads"),
])
def test_refused_trainings_change_nothing(kwargs, exc, message):
    idx = make_index(np.array([[0, 0], [1, 1], [5, 5]], dtype=np.float32), simd=True)
    qb.train(idx, 1, 2, seed=0)
    with pytest.raises(exc, match=message):
        qb.train(idx, **kwargs)
    assert len(qb.lists(idx)) == 1


def test_an_empty_index_trains_into_no_clusters():
    idx = quorant.VectorIndex()
    assert qb.train(idx, 0, 3) == [{"computed": 0, "skipped": 0, "bracketed": 0}] * 3
    assert qb.lists(idx) == []  # trained: an untrained index refuses lists()


def test_the_interpreter_runs_while_a_training_holds_the_index():
    x = data(60_000, 32, 8)
    idx = make_index(x, simd=True)
    ticks = []
    done = threading.Event()

    def ticker():
        while not done.is_set():
            ticks.append(1)
            done.wait(0.001)

    t = threading.Thread(target=ticker)
    t.start()
    try:
        qb.train(idx, 256, 3, seed=3, threads=2)
    finally:
        done.set()
        t.join(PATIENCE)
    assert not t.is_alive() and len(ticks) > 1


@pytest.mark.parametrize("metric", ["eucl", "cos"])
def test_kmeans_over_an_array_is_the_index_training(metric):
    x = data(9000, 16, 10)
    idx = make_index(x, simd=True)
    qb.train(idx, 70, 4, metric, seed=21, threads=1)
    for threads in (1, 3, 8):
        cents, lists = qb.kmeans(x, 70, 4, metric, threads=threads, seed=21)
        np.testing.assert_array_equal(bits(cents), bits(qb.centroids(idx)))
        assert all(np.array_equal(a, b) for a, b in zip(lists, qb.lists(idx)))
