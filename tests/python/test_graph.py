"""quorant_batch.Graph: a proximity graph over an index's vectors. Every distance it returns is the
one VectorIndex.search reports for that id, ties by ascending id, for both metrics and either
kernel; it finds most true neighbours; a filter decides which ids may be returned and k come back
whenever k pass; vectors added later are inserted; files round-trip, and a bad file is refused
with one line, keeping the graph loaded before."""
import threading

import numpy as np
import pytest

import quorant
import quorant_batch as qb
from process_helpers import run_isolated

PATIENCE = 60
# The fixture's graph file header: 40 bytes, low and step of 24 dimensions, 32 entry ids, padded
# to 64 bytes.
HEADER = 384
METRICS = [pytest.param("eucl", id="eucl"), pytest.param("cos", id="cos")]


def bits(a):
    return np.asarray(a, dtype=np.float32).view(np.uint32)


def clustered(n, dim, seed):
    """Vectors around a few dozen centres: neighbourhoods like real embeddings have."""
    rng = np.random.default_rng(seed)
    centres = rng.standard_normal((32, dim)).astype(np.float32) * 3
    return (centres[rng.integers(0, 32, n)] + rng.standard_normal((n, dim))).astype(np.float32)


def make_index(rows, simd=True):
    idx = quorant.VectorIndex()
    idx.set_simd(simd)
    qb.add(idx, rows)
    return idx


def exact_answer(idx, q, k, metric, allowed=None):
    """The exhaustive answer over every id (the fixture's indexes hold 3000), filtered."""
    everything = idx.search(q.tolist(), 3000, 1, metric)
    if allowed is not None:
        everything = [(i, d) for i, d in everything if allowed[i]]
    return everything[:k]


@pytest.fixture(scope="module")
def base():
    return clustered(3000, 24, 1)


@pytest.fixture(scope="module")
def queries():
    return clustered(40, 24, 2)


@pytest.fixture(scope="module", params=[True, False], ids=["simd", "plain"])
def index(request, base):
    return make_index(base, simd=request.param)


@pytest.fixture(scope="module", params=[4, 8], ids=["4bit", "8bit"])
def graphs(request, index):
    made = {}
    for metric in ("eucl", "cos"):
        g = qb.Graph(index)
        g.build(degree=16, ef_construction=64, metric=metric, seed=3, bits=request.param,
                threads=4)
        made[metric] = g
    return made


@pytest.mark.parametrize("metric", METRICS)
def test_distances_are_the_index_search_distances(index, graphs, queries, metric):
    g = graphs[metric]
    recall = []
    for q in queries:
        ids, dists = g.search(q, k=10, ef=100, rerank=100)
        full = dict(exact_answer(index, q, 3000, metric))
        assert ids.dtype == np.int64 and dists.dtype == np.float32 and ids.shape == (10,)
        want = np.array([full[int(i)] for i in ids], dtype=np.float32)
        np.testing.assert_array_equal(bits(dists), bits(want))
        order = sorted(zip(dists.tolist(), ids.tolist()))
        assert [i for _, i in order] == ids.tolist()  # nearest first, ties by ascending id
        truth = {i for i, _ in index.search(q.tolist(), 10, 1, metric)}
        recall.append(len(truth & set(ids.tolist())) / 10)
    assert np.mean(recall) >= 0.9


@pytest.mark.parametrize("metric", METRICS)
def test_batches_answer_as_single_queries(graphs, queries, metric):
    g = graphs[metric]
    ids, dists = g.search(queries, k=7, ef=32, threads=3)
    assert ids.shape == dists.shape == (len(queries), 7)
    for r, q in enumerate(queries):
        one_ids, one_dists = g.search(q, k=7, ef=32)
        np.testing.assert_array_equal(ids[r], one_ids)
        np.testing.assert_array_equal(bits(dists[r]), bits(one_dists))


@pytest.mark.parametrize(
    "make_filter",
    [
        pytest.param(lambda n: np.arange(n) % 3 == 0, id="mask-third"),
        pytest.param(lambda n: np.arange(n) % 300 == 7, id="mask-sparse"),
        pytest.param(lambda n: np.array([5, 17, 17, 2999]), id="ids-few"),
        pytest.param(lambda n: np.arange(0, n, 2, dtype=np.uint32), id="ids-even"),
        pytest.param(lambda n: {3, 1000, 2000}, id="ids-set"),
        pytest.param(lambda n: range(1, n, 5), id="ids-range"),
        pytest.param(lambda n: np.arange(n) < 2, id="mask-two"),
    ],
)
@pytest.mark.parametrize("metric", METRICS)
def test_filtered_search_returns_only_passing_ids(index, graphs, queries, metric, make_filter):
    g = graphs[metric]
    raw = make_filter(3000)
    allowed = np.zeros(3000, dtype=bool)
    if isinstance(raw, np.ndarray) and raw.dtype == bool:
        allowed[: len(raw)] = raw
    else:
        allowed[list(raw)] = True
    passing = int(allowed.sum())
    for q in queries[:10]:
        ids, dists = g.search(q, k=10, ef=32, filter=raw)
        assert len(ids) == 10
        held = ids[ids >= 0]
        assert len(held) == min(10, passing)
        assert allowed[held].all()
        want = exact_answer(index, q, 10, metric, allowed)
        if passing <= 200:  # few pass: the answer is the exact one
            assert held.tolist() == [i for i, _ in want]
        full = dict(exact_answer(index, q, 3000, metric))
        np.testing.assert_array_equal(bits(dists[: len(held)]), bits([full[i] for i in held]))


@pytest.mark.parametrize(
    "bad, error, message",
    [
        pytest.param([4, 3000], IndexError, r"filter id 3000 is outside \[0, 3000\)", id="past"),
        pytest.param(np.array([-1]), IndexError, r"filter id -1 is outside \[0, 3000\)",
                     id="negative"),
        pytest.param(np.zeros((2, 2), dtype=bool), ValueError, "filter must be a 1-D array",
                     id="2-D"),
    ],
)
def test_bad_filters_are_refused(graphs, queries, bad, error, message):
    with pytest.raises(error, match=message):
        graphs["eucl"].search(queries[0], filter=bad)


def test_added_vectors_are_found_without_a_rebuild(base):
    idx = make_index(base[:1500])
    g = qb.Graph(idx)
    g.build(degree=16, ef_construction=64, threads=2)
    qb.add(idx, base[1500:])
    assert g.size == 1500
    assert g.search(base[2000], k=1)[0][0] != 2000  # not yet in the graph
    assert g.add(threads=2) == 1500 and g.size == 3000
    assert g.add() == 0
    found = [g.search(base[i], k=1, ef=32)[0][0] == i for i in range(1500, 3000, 50)]
    assert np.mean(found) >= 0.95


def test_one_thread_and_one_seed_give_the_same_graph(index, tmp_path):
    paths = []
    for attempt in range(2):
        g = qb.Graph(index)
        g.build(degree=8, ef_construction=32, seed=11, threads=1)
        paths.append(tmp_path / f"g{attempt}.graph")
        g.save(str(paths[-1]))
    assert paths[0].read_bytes() == paths[1].read_bytes()


@pytest.mark.parametrize("metric", METRICS)
def test_saved_graph_loads_and_answers_the_same(index, graphs, queries, metric, tmp_path):
    path = str(tmp_path / "g.graph")
    graphs[metric].save(path)
    loaded = qb.Graph(index)
    loaded.load(path)
    assert loaded.size == 3000 and loaded.metric == metric and loaded.degree == 16
    assert loaded.bits == graphs[metric].bits
    a = graphs[metric].search(queries, k=5, ef=24, threads=2)
    b = loaded.search(queries, k=5, ef=24, threads=2)
    np.testing.assert_array_equal(a[0], b[0])
    np.testing.assert_array_equal(bits(a[1]), bits(b[1]))
    # A mapped graph grows too: it is copied into memory first.
    other = make_index(np.concatenate([np.asarray([index.get_vector(i) for i in range(3000)],
                                                  dtype=np.float32), queries]))
    grown = qb.Graph(other)
    grown.load(path)
    assert grown.add() == len(queries)
    assert grown.search(queries[3], k=1, ef=32)[0][0] == 3003


def hostile_variants(good):
    size = len(good)
    return [
        pytest.param(b"", id="empty"),
        pytest.param(good[:HEADER], id="header-only"),
        pytest.param(good[:-1], id="short-by-one"),
        pytest.param(good + b"\0", id="long-by-one"),
        pytest.param(b"XRGRAPH1" + good[8:], id="magic"),
        pytest.param(patch(good, 8, 0), id="dim-zero"),
        pytest.param(patch(good, 12, 7), id="metric"),
        pytest.param(patch(good, 16, 1), id="degree"),
        pytest.param(patch(good, 24, 1 << 40, 8), id="count-huge"),
        pytest.param(patch(good, 32, 1 << 30), id="entry"),
        pytest.param(patch(good, 40, 0x7FC00000), id="nan-low"),
        pytest.param(patch(good, 36, 2), id="bits"),
        pytest.param(good[: size // 2], id="half"),
    ]


def patch(data, at, value, width=4):
    return data[:at] + int(value).to_bytes(width, "little") + data[at + width:]


def test_hostile_files_are_refused_and_keep_the_loaded_graph(index, graphs, queries, tmp_path):
    path = tmp_path / "good.graph"
    graphs["eucl"].save(str(path))
    good = path.read_bytes()
    path = str(path)
    g = qb.Graph(index)
    g.load(path)
    before = g.search(queries[0], k=5)
    for variant in hostile_variants(good):
        bad = tmp_path / f"{variant.id}.graph"
        bad.write_bytes(variant.values[0])
        bad = str(bad)
        with pytest.raises(RuntimeError) as info:
            g.load(bad)
        assert "\n" not in str(info.value), variant.id
        np.testing.assert_array_equal(g.search(queries[0], k=5)[0], before[0])
    with pytest.raises(RuntimeError, match="Could not open file"):
        g.load(str(tmp_path / "missing.graph"))


def test_scrambled_neighbour_ids_are_never_followed_out_of_range(index, queries, tmp_path):
    g = qb.Graph(index)
    g.build(degree=16, ef_construction=32, threads=2)
    path = tmp_path / "g.graph"
    g.save(str(path))
    data = bytearray(path.read_bytes())
    rng = np.random.default_rng(5)
    body = np.frombuffer(data, dtype=np.uint32, offset=HEADER).copy()
    hit = rng.integers(0, len(body), len(body) // 4)
    body[hit] = rng.integers(0, 2**32, len(hit), dtype=np.uint64).astype(np.uint32)
    data[HEADER:] = body.tobytes()
    path.write_bytes(bytes(data))
    g.load(str(path))
    ids, dists = g.search(queries, k=10, ef=32, threads=2)
    assert ((ids >= 0) & (ids < 3000)).all()


def test_a_graph_for_another_index_is_refused(graphs, base, tmp_path):
    path = str(tmp_path / "g.graph")
    graphs["eucl"].save(path)
    small = make_index(base[:100])
    g = qb.Graph(small)
    with pytest.raises(RuntimeError, match="The graph holds 3000 vectors of dim 24; the index "
                                           "holds 100 of dim 24"):
        g.load(path)
    with pytest.raises(RuntimeError, match="The graph is not built."):
        g.search(base[0])
    with pytest.raises(RuntimeError, match="Query dim=3 != index dim=24"):
        graphs["eucl"].search(np.zeros(3, dtype=np.float32))


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        pytest.param({"degree": 1}, ValueError, "degree must be between 2 and 1024", id="degree"),
        pytest.param({"ef_construction": 0}, ValueError, "ef_construction must be at least 1",
                     id="ef"),
        pytest.param({"threads": 0}, ValueError, "threads must be at least 1", id="threads"),
        pytest.param({"bits": 2}, ValueError, "bits must be 4 or 8", id="bits"),
        pytest.param({"metric": "l2"}, ValueError, "metric must be 'eucl' or 'cos', not 'l2'",
                     id="metric"),
    ],
)
def test_bad_build_parameters_are_refused(index, kwargs, error, message):
    g = qb.Graph(index)
    with pytest.raises(error, match=message):
        g.build(**kwargs)
    assert g.size == 0


def test_empty_index_and_k_edges(base):
    g = qb.Graph(quorant.VectorIndex())
    with pytest.raises(RuntimeError, match="The index holds no vectors."):
        g.build()
    idx = make_index(base[:5])
    g = qb.Graph(idx)
    g.build(degree=4, ef_construction=8)
    ids, dists = g.search(base[0], k=10)
    assert sorted(ids.tolist()) == [0, 1, 2, 3, 4]  # every vector, k capped at the graph's size
    assert g.search(base[0], k=0)[0].shape == (0,)
    assert g.search(base[:3], k=0)[0].shape == (3, 0)


def test_search_releases_the_interpreter_lock(index, graphs, queries):
    g = graphs["eucl"]
    many = np.repeat(queries, 50, axis=0)
    ticks = []
    stop = threading.Event()

    def tick():
        while not stop.is_set():
            ticks.append(1)
            stop.wait(0.001)

    t = threading.Thread(target=tick)
    t.start()
    try:
        before = len(ticks)
        g.search(many, k=10, ef=64, threads=1)
        during = len(ticks) - before
    finally:
        stop.set()
        t.join(PATIENCE)
    assert not t.is_alive()
    assert during > 0


def test_graph_memory_is_reported(graphs):
    # 32 (8-bit) or 16 (4-bit) code bytes, 8, and 16 ids of 4 bytes, in lines of 64
    assert graphs["eucl"].nbytes == 3000 * 128


# A graph batch that takes minutes, interrupted half a second in: Ctrl-C raises KeyboardInterrupt
# at once and the graph answers as before.
INTERRUPTED = """
    import os, signal, sys, threading
    import numpy as np
    import quorant, quorant_batch as qb
    threads = int(sys.argv[1])
    rng = np.random.default_rng(0)
    idx = quorant.VectorIndex()
    qb.add(idx, rng.random((5000, 32), dtype=np.float32))
    g = qb.Graph(idx)
    g.build(degree=8, ef_construction=16, threads=2)
    probe = rng.random((5, 32), dtype=np.float32)
    before = g.search(probe, k=3)
    rows = rng.random((2000000, 32), dtype=np.float32)
    threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT)).start()
    try:
        g.search(rows, k=10, ef=512, threads=threads)
        print("finished")
    except KeyboardInterrupt:
        print("interrupted")
    after = g.search(probe, k=3)
    assert all(np.array_equal(a, b) for a, b in zip(before, after))
    print("unchanged")
"""


@pytest.mark.parametrize("threads", [1, 3])
def test_ctrl_c_stops_a_graph_batch_at_once(threads):
    result = run_isolated(INTERRUPTED, threads, timeout=30)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[-2:] == ["interrupted", "unchanged"]


@pytest.mark.parametrize(
    "convert",
    [
        pytest.param(lambda q: q.astype(np.float64), id="float64"),
        pytest.param(lambda q: q.astype(">f4"), id="big-endian"),
        pytest.param(lambda q: np.asfortranarray(q), id="fortran-order"),
        pytest.param(lambda q: q.tolist(), id="lists"),
    ],
)
def test_queries_in_any_numeric_form_answer_as_float32(graphs, queries, convert):
    g = graphs["eucl"]
    want = g.search(queries[:6], k=5)
    got = g.search(convert(queries[:6]), k=5)
    np.testing.assert_array_equal(got[0], want[0])
    np.testing.assert_array_equal(bits(got[1]), bits(want[1]))
    one = g.search(convert(queries[:6])[0], k=5)
    np.testing.assert_array_equal(one[0], want[0][0])
