"""Compact codes on the shards, served in-process (no Ray): encoded from each shard's own
files, named by the manifest, verified on load; answers whose every distance is one index's
exact distance for that id, ties by ascending id, and with a pool holding every candidate one
index's IVF answer bit for bit."""
import json
import os
import pathlib
import re
import subprocess
import sys

import numpy as np
import pytest

from cluster_helpers import make_shards, one_index, same_bits, tie_free, write_vectors
from quorant_cluster import (InProcessIndex, Manifest, ManifestError, ShardFileError,
                             encode_shards, order_shards)
from quorant_cluster import codes as shard_codes
from quorant_cluster.files import read_ivecs

N, DIM, CLUSTERS = 240, 8, 6
EVERYTHING = 10**6  # a pool deeper than any shard: every probed candidate is rescored

# (shards, layout: "ids", "ordered" or "lists", metric, family, simd)
DEPLOYMENTS = [
    pytest.param((1, "ids", "eucl", "pq4", True), id="S1-ids-pq4"),
    pytest.param((3, "ids", "cos", "rabitq", False), id="S3-ids-rabitq-cos-plain"),
    pytest.param((2, "ordered", "eucl", "rabitq", True), id="S2-ordered-rabitq"),
    pytest.param((3, "ordered", "cos", "pq4", True), id="S3-ordered-pq4-cos"),
    pytest.param((2, "lists", "eucl", "pq4", False), id="S2-lists-pq4-plain"),
    pytest.param((4, "lists", "cos", "rabitq", True), id="S4-lists-rabitq-cos"),
]


def deploy(directory, shards, layout, metric, family, simd, x):
    order = {"ids": False, "ordered": True, "lists": "lists"}[layout]
    return make_shards(directory, x, shards, metric, CLUSTERS, simd=simd, cluster_order=order,
                       codes=family)


@pytest.fixture(scope="module", params=DEPLOYMENTS)
def deployment(request, tmp_path_factory):
    shards, layout, metric, family, simd = request.param
    x = tie_free(N, DIM, seed=shards)
    directory = str(tmp_path_factory.mktemp("codes"))
    mpath = deploy(directory, shards, layout, metric, family, simd, x)
    # Exhaustive: every id's exact distance, by the same kernel.
    exact = one_index(mpath, directory, simd)
    with InProcessIndex(mpath, simd=simd, threads=2) as local:
        yield local, exact, metric, tie_free(20, DIM, seed=40)


def exact_distances(one, query, metric):
    found = dict(one.search(query.tolist(), N, CLUSTERS, metric))
    assert len(found) == N  # every vector is listed: probing every list is exhaustive
    return found


def check_answer(pairs, exact):
    """Distances bit for bit the exact ones, nearest first, ties by ascending id, no repeats."""
    ids = [i for i, _ in pairs]
    assert len(set(ids)) == len(ids)
    assert same_bits([d for _, d in pairs], [exact[i] for i in ids])
    assert [(d, i) for i, d in pairs] == sorted((d, i) for i, d in pairs)


@pytest.mark.parametrize("nprobe", [1, 3, CLUSTERS], ids=["nprobe1", "nprobe3", "all-lists"])
@pytest.mark.parametrize("k", [1, 10, N + 5], ids=["k1", "k10", "k-over-count"])
def test_a_full_pool_gives_one_index_answer(deployment, k, nprobe):
    local, one, metric, queries = deployment
    ids, dists = local.search_codes_batch(queries, k, nprobe, rerank=EVERYTHING)
    assert ids.shape == dists.shape == (len(queries), min(k, N))
    for r, q in enumerate(queries):
        want = one.search(q.tolist(), k, nprobe, metric)
        assert local.search_codes(q, k, nprobe, rerank=EVERYTHING) == want
        got = [(int(i), float(d)) for i, d in zip(ids[r], dists[r]) if i != -1]
        assert [i for i, _ in got] == [i for i, _ in want]
        assert same_bits([d for _, d in got], [d for _, d in want])


@pytest.mark.parametrize("rerank", [None, 12], ids=["default-pool", "pool-12"])
def test_every_distance_is_exact_at_any_pool(deployment, rerank):
    local, one, metric, queries = deployment
    k, nprobe = 10, 3
    ids, dists = local.search_codes_batch(queries, k, nprobe, rerank)
    found = truth = 0
    for r, q in enumerate(queries):
        exact = exact_distances(one, q, metric)
        row = [(int(i), float(d)) for i, d in zip(ids[r], dists[r]) if i != -1]
        check_answer(row, exact)
        single = local.search_codes(q, k, nprobe, rerank)
        assert [i for i, _ in single] == [i for i, _ in row]
        assert same_bits([d for _, d in single], [d for _, d in row])
        flat = {i for i, _ in one.search(q.tolist(), k, nprobe, metric)}
        found += len(flat & {i for i, _ in row})
        truth += len(flat)
    if rerank is None:  # the default pool finds most of what the floats find in those lists
        assert found >= 0.8 * truth


def test_manifest_names_every_codes_file(deployment):
    local, _, _, _ = deployment
    m = local.manifest
    body = json.loads(pathlib.Path(m.directory, "manifest.json").read_text())
    assert body["version"] == 3 and body["layout"] == m.layout
    assert body["codes"] == {"family": m.codes.family, "sub_dim": 0, "seed": 0}
    for shard in m.shards:
        assert shard.codes.name.endswith(".codes")
        shard.codes.verify(m.directory)
        assert os.path.getsize(os.path.join(m.directory, shard.codes.name)) == shard.codes.size


@pytest.fixture
def trained(tmp_path):
    x = tie_free(N, DIM, seed=7)
    return make_shards(str(tmp_path), x, 2, "eucl", CLUSTERS), x


def codes_files(directory):
    return sorted(n for n in os.listdir(directory) if ".codes" in n)


def test_encoding_again_replaces_the_codes_and_ordering_encodes_them_anew(trained, tmp_path):
    mpath, x = trained
    directory = os.path.dirname(mpath)
    assert json.loads(pathlib.Path(mpath).read_text())["version"] == 1
    first = encode_shards(mpath, "rabitq", seed=3)
    assert first.codes.family == "rabitq" and first.codes.seed == 3
    assert codes_files(directory) == sorted(s.codes.name for s in first.shards)
    again = encode_shards(mpath, "pq4", sub_dim=4)
    assert codes_files(directory) == sorted(s.codes.name for s in again.shards)
    ordered = order_shards(mpath)
    assert ordered.codes == again.codes  # the same parameters, over the new positions
    assert codes_files(directory) == sorted(s.codes.name for s in ordered.shards)
    one = one_index(mpath, tmp_path, True)
    with InProcessIndex(mpath, threads=2) as local:
        for q in tie_free(5, DIM, seed=8):
            assert local.search_codes(q, 5, 2, EVERYTHING) == one.search(q.tolist(), 5, 2)


def test_ordering_can_encode_the_shards_it_writes(trained, tmp_path):
    mpath, _ = trained
    m = order_shards(mpath, codes="rabitq", codes_sub_dim=0, codes_seed=5)
    assert m.cluster_ordered and (m.codes.family, m.codes.seed) == ("rabitq", 5)
    assert codes_files(os.path.dirname(mpath)) == sorted(s.codes.name for s in m.shards)
    one = one_index(mpath, tmp_path, True)
    with InProcessIndex(mpath, threads=2) as local:
        for q in tie_free(5, DIM, seed=9):
            assert local.search_codes(q, 5, 2, EVERYTHING) == one.search(q.tolist(), 5, 2)


def test_a_failed_encoding_leaves_the_folder_as_it_was(trained, monkeypatch):
    mpath, _ = trained
    encode_shards(mpath, "pq4")
    before = pathlib.Path(mpath).read_bytes()
    files = sorted(os.listdir(os.path.dirname(mpath)))
    real = shard_codes.encode_shard
    calls = []

    def second_fails(*args, **kw):
        calls.append(1)
        if len(calls) == 2:
            raise OSError("disk full")
        return real(*args, **kw)

    monkeypatch.setattr(shard_codes, "encode_shard", second_fails)
    with pytest.raises(OSError, match="disk full"):
        shard_codes.encode_shards(mpath, "rabitq")
    assert pathlib.Path(mpath).read_bytes() == before
    assert sorted(os.listdir(os.path.dirname(mpath))) == files


@pytest.mark.parametrize("call, exc, match", [
    pytest.param(lambda m: encode_shards(m, "pq8"), ValueError,
                 r'^Codes must be "pq4" or "rabitq", not \'pq8\'\.$', id="unknown-family"),
    pytest.param(lambda m: encode_shards(m, "pq4", sub_dim=-1), ValueError,
                 "sub_dim must be an integer of at least 0", id="negative-sub-dim"),
    pytest.param(lambda m: encode_shards(m, "pq4", seed=-1), ValueError,
                 r"seed must be an integer in \[0, 2\*\*64\)", id="negative-seed"),
])
def test_bad_encodings_are_refused_before_any_work(trained, call, exc, match):
    mpath, _ = trained
    before = sorted(os.listdir(os.path.dirname(mpath)))
    with pytest.raises(exc, match=match):
        call(mpath)
    assert sorted(os.listdir(os.path.dirname(mpath))) == before


def test_untrained_shards_have_nothing_to_encode(tmp_path):
    mpath = make_shards(str(tmp_path), tie_free(12, 3, seed=1), 2)
    with pytest.raises(ShardFileError, match="not trained: there are no lists to encode"):
        encode_shards(mpath, "pq4")


def test_without_codes_search_codes_is_refused(trained):
    with InProcessIndex(trained[0]) as local:
        with pytest.raises(RuntimeError, match=r"^The shards have no codes\.$"):
            local.search_codes(np.zeros(DIM), 3)
        with pytest.raises(RuntimeError, match=r"^The shards have no codes\.$"):
            local.search_codes_batch(np.zeros((2, DIM)), 3)


def test_a_damaged_codes_file_is_never_served(trained):
    mpath, _ = trained
    m = encode_shards(mpath, "pq4")
    damaged = os.path.join(m.directory, m.shards[1].codes.name)
    with open(damaged, "r+b") as f:
        f.seek(m.shards[1].codes.size - 3)
        f.write(b"\x55")
    with pytest.raises(ShardFileError, match=f"^Shard file does not match its checksum: "
                                             f"{damaged}$"):
        InProcessIndex(mpath)


def edit(mpath, change):
    body = json.loads(pathlib.Path(mpath).read_text())
    change(body)
    pathlib.Path(mpath).write_text(json.dumps(body))


@pytest.mark.parametrize("change, match", [
    pytest.param(lambda b: b.pop("codes"), "missing key 'codes'", id="version-3-without-codes"),
    pytest.param(lambda b: b.pop("layout"), "missing key 'layout'", id="version-3-no-layout"),
    pytest.param(lambda b: b["codes"].update(family="pq8"), "no code family 'pq8'",
                 id="unknown-family"),
    pytest.param(lambda b: b.update(version=1), "version 1 has no codes",
                 id="version-1-with-codes"),
    pytest.param(lambda b: b["shards"][0].pop("codes"), "every shard its codes",
                 id="one-shard-without-codes"),
    pytest.param(lambda b: b["shards"][0]["codes"].update(name=b["shards"][1]["codes"]["name"]),
                 "is named twice", id="codes-named-twice"),
])
def test_manifest_refuses_codes_it_cannot_serve(trained, change, match):
    mpath, _ = trained
    encode_shards(mpath, "pq4")
    edit(mpath, change)
    with pytest.raises(ManifestError, match=match):
        Manifest.load(mpath)


def test_command_line_trains_with_codes_and_answers_from_them(tmp_path):
    x = tie_free(150, 5, seed=8)
    src = write_vectors(tmp_path / "base.fvecs", x)
    queries = tie_free(7, 5, seed=9)
    qpath = write_vectors(tmp_path / "q.fvecs", queries)
    out = tmp_path / "ids.ivecs"
    mpath = str(tmp_path / "s" / "manifest.json")

    def run(*args):
        done = subprocess.run([sys.executable, "-m", "quorant_cluster", *args],
                              capture_output=True, text=True, timeout=300)
        assert done.returncode == 0, done.stderr
        return done.stdout

    run("split", src, str(tmp_path / "s"), "--shards", "3")
    assert run("train", mpath, "--clusters", "4", "--layout", "lists", "--codes", "rabitq") == \
        "Trained 4 clusters on 150 vectors; wrote 3 shard index files of whole lists in " \
        "cluster order, with rabitq codes\n"
    run("query", mpath, qpath, str(out), "-k", "4", "--nprobe", "2", "--in-process", "--codes",
        "--rerank", "1000")
    one = one_index(mpath, tmp_path, True)
    assert read_ivecs(str(out)).tolist() == [[i for i, _ in one.search(q.tolist(), 4, 2)]
                                             for q in queries]
    assert run("encode", mpath, "--family", "pq4", "--seed", "2") == \
        f"Encoded 150 vectors of 3 shards as pq4 codes: {mpath}\n"


# Filters over global ids, and the ids each lets through.
FILTERS = [
    pytest.param(np.arange(N) % 3 == 0, id="mask"),
    pytest.param(np.arange(N - 50) % 2 == 1, id="short-mask"),  # ids past its end do not pass
    pytest.param([5, 17, N - 1, 17, 0], id="ids"),
    pytest.param(range(100, 140), id="id-range"),
    pytest.param([], id="nothing-passes"),
]


def passing(given):
    if isinstance(given, np.ndarray):
        return set(np.flatnonzero(given).tolist())
    return set(given)


@pytest.mark.parametrize("given", FILTERS)
def test_a_filter_over_global_ids_gives_one_index_answer_among_them(deployment, given):
    """With a pool holding every candidate: one index's answer over the probed lists with the
    ids the filter does not pass left out, in one call and in a batch, on every layout."""
    local, one, metric, queries = deployment
    keep = passing(given)
    k, nprobe = 10, 3
    ids, dists = local.search_codes_batch(queries, k, nprobe, EVERYTHING, filter=given)
    for r, q in enumerate(queries):
        want = [(i, d) for i, d in one.search(q.tolist(), N, nprobe, metric) if i in keep][:k]
        assert local.search_codes(q, k, nprobe, EVERYTHING, filter=given) == want
        row = [(int(i), float(d)) for i, d in zip(ids[r], dists[r]) if i != -1]
        assert [i for i, _ in row] == [i for i, _ in want]
        assert same_bits([d for _, d in row], [d for _, d in want])


@pytest.mark.parametrize("given, error, message", [
    pytest.param([3, N], IndexError, f"filter id {N} is outside [0, {N})", id="id-past-end"),
    pytest.param([-1], IndexError, f"filter id -1 is outside [0, {N})", id="id-negative"),
    pytest.param(np.ones((2, N), dtype=bool), ValueError, "a boolean filter must be 1-D",
                 id="mask-2-d"),
])
def test_a_filter_is_refused_as_the_batch_module_refuses_one(deployment, given, error, message):
    local, _, _, queries = deployment
    for call in (lambda: local.search_codes(queries[0], 3, filter=given),
                 lambda: local.search_codes_batch(queries, 3, filter=given)):
        with pytest.raises(error, match=f"^{re.escape(message)}$"):
            call()
