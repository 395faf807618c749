"""quorant_batch.kmeans trains as build_index does, over an array: the same rules for the start,
the epochs and the lists, the same refusals, progress after each epoch outside the interpreter
lock, and a callback's exception stops the training."""
import threading

import numpy as np
import pytest

import quorant
import quorant_batch as qb

PATIENCE = 60


def build_index_of(x, clusters, epochs, metric="eucl"):
    idx = quorant.VectorIndex()
    qb.add(idx, x)
    idx.build_index(clusters, epochs, metric)
    return qb.centroids(idx), qb.lists(idx)


def two_groups(seed):
    rng = np.random.default_rng(seed)
    a = rng.normal(0, 0.01, size=(40, 5)) + 10
    b = rng.normal(0, 0.01, size=(40, 5)) - 10
    return np.vstack([a, b]).astype(np.float32)


@pytest.mark.parametrize("metric", ["eucl", "cos"])
def test_lists_hold_each_group_and_centroids_are_its_mean_as_build_index_gives(metric):
    x = two_groups(seed=1)
    for centroids, lists in (qb.kmeans(x, 2, metric=metric), build_index_of(x, 2, 10, metric)):
        assert sorted(map(list, lists)) == [list(range(40)), list(range(40, 80))]
        for c, ids in zip(centroids, lists):
            np.testing.assert_allclose(c, x[ids].mean(axis=0), rtol=1e-5)
        assert centroids.dtype == np.float32 and all(ids.dtype == np.int32 for ids in lists)


def test_distinct_vectors_one_per_cluster_and_zero_epochs_keep_every_id_in_list_0():
    x = np.eye(4, dtype=np.float32) * 3
    centroids, lists = qb.kmeans(x, 4, epochs=3)
    assert sorted(tuple(c) for c in centroids) == sorted(tuple(v) for v in x)
    assert sorted(len(ids) for ids in lists) == [1, 1, 1, 1]
    _, lists = qb.kmeans(x, 3, epochs=0)
    assert [list(ids) for ids in lists] == [[0, 1, 2, 3], [], []]


@pytest.mark.parametrize("call, error, message", [
    pytest.param(lambda x: qb.kmeans(x[:3], 4), RuntimeError,
                 "Not enough vectors to fill 4 clusters.", id="more-clusters-than-vectors"),
    pytest.param(lambda x: qb.kmeans(x, 0), RuntimeError,
                 "Cannot index 80 vectors in 0 clusters.", id="no-cluster"),
    pytest.param(lambda x: qb.kmeans(x, 2, metric="cosine"), ValueError,
                 "metric must be 'eucl' or 'cos', not 'cosine'", id="misspelt-metric"),
    pytest.param(lambda x: qb.kmeans(x[0], 2), ValueError, "vectors must be a 2-D array, not 1-D",
                 id="one-dimensional"),
])
def test_refusals_are_build_index_messages_in_one_line(call, error, message):
    with pytest.raises(error) as e:
        call(two_groups(seed=2))
    assert str(e.value) == message


def test_progress_runs_after_each_epoch_while_other_threads_run():
    x = np.random.default_rng(3).random((50_000, 32), dtype=np.float32)
    seen, ticks, stop = [], [], threading.Event()

    def ticker():  # runs only while the training has let go of the interpreter lock
        while not stop.is_set():
            ticks.append(len(seen))
            stop.wait(0.0005)

    t = threading.Thread(target=ticker)
    t.start()
    try:
        qb.kmeans(x, 64, epochs=8, progress=seen.append)
    finally:
        stop.set()
        t.join(PATIENCE)
    assert not t.is_alive()
    assert seen == list(range(1, 9))
    assert set(ticks) & set(range(1, 8)), ticks  # between two epochs


def test_an_exception_in_progress_stops_the_training_and_is_raised():
    calls = []

    def give_up(epoch):
        calls.append(epoch)
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        qb.kmeans(two_groups(seed=4), 2, epochs=50, progress=give_up)
    assert calls == [1]
