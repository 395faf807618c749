"""Splitting an .fvecs file into shards and training them once: files, manifest, and lists that
together are one index's lists. No Ray needed."""
import json
import os
import pathlib
import struct

import numpy as np
import pytest

import quorant
from cluster_helpers import tie_free, union_lists, write_vectors
from quorant_cluster import Manifest, ManifestError, ShardFileError, nearest_centroids, \
    split_fvecs, train_shards
from quorant_cluster.files import read_fvecs, read_ivecs, read_ivf


@pytest.fixture
def source(tmp_path):
    x = tie_free(23, 4, seed=7)
    return write_vectors(tmp_path / "base.fvecs", x), x


def test_fvecs_writer_and_reader_agree_with_the_module(source, native_out):
    path, x = source
    idx = quorant.VectorIndex()
    idx.load_fvecs(path)
    native_out()
    mapped = np.array([idx.get_vector(i) for i in range(len(x))], dtype=np.float32)
    assert np.array_equal(mapped.view(np.int32), x.view(np.int32))
    assert np.array_equal(read_fvecs(path).view(np.int32), x.view(np.int32))


@pytest.mark.parametrize("limit, rows", [
    pytest.param(None, 23, id="all"),
    pytest.param(5, 5, id="first-five"),
    pytest.param(0, 0, id="none"),
    pytest.param(100, 23, id="past-the-end"),
])
def test_fvecs_reader_takes_the_first_limit_vectors(source, limit, rows):
    path, x = source
    got = read_fvecs(path, limit)
    assert got.shape == (rows, 4) and got.flags.c_contiguous
    assert np.array_equal(got, x[:rows])


@pytest.mark.parametrize("tail, match", [
    pytest.param(struct.pack("<i4f", 3, 0, 0, 0, 0), "different dimensions", id="other-dim"),
    pytest.param(None, "File too short", id="empty-file"),
])
def test_fvecs_reader_refuses(source, tail, match):
    path, _ = source
    with open(path, "ab" if tail else "wb") as f:
        f.write(tail or b"")
    with pytest.raises(ShardFileError, match=match):
        read_fvecs(path)


def ivecs(*records):
    return b"".join(struct.pack(f"<i{len(r)}i", len(r), *r) for r in records)


@pytest.mark.parametrize("data, want", [
    pytest.param(ivecs([1, 2], [3, 4]), [[1, 2], [3, 4]], id="two-records"),
    pytest.param(ivecs([], []), np.empty((2, 0)), id="zero-length-records"),
    pytest.param(b"", np.empty((0, 0)), id="empty-file"),
])
def test_ivecs_reader_reads_whole_records(tmp_path, data, want):
    (tmp_path / "ids.ivecs").write_bytes(data)
    got = read_ivecs(str(tmp_path / "ids.ivecs"))
    assert got.dtype == np.int32 and np.array_equal(got, want) and got.shape == np.shape(want)


# Each of these once reshaped into rows silently or failed with NumPy's own message.
@pytest.mark.parametrize("data, match", [
    pytest.param(ivecs([1], [2, 3, 4, 5, 6]), "different lengths", id="other-length"),
    pytest.param(ivecs([1, 2]) + b"\0\0", "whole", id="partial-tail"),
    pytest.param(ivecs([1, 2])[:-1], "whole", id="partial-record"),
    pytest.param(struct.pack("<i", -3), "whole", id="negative-length"),
    pytest.param(b"\1\0", "whole", id="shorter-than-a-length"),
])
def test_ivecs_reader_refuses_in_one_line(tmp_path, data, match):
    (tmp_path / "ids.ivecs").write_bytes(data)
    with pytest.raises(ShardFileError, match=match) as e:
        read_ivecs(str(tmp_path / "ids.ivecs"))
    assert "\n" not in str(e.value)


@pytest.mark.parametrize("shards, counts", [
    pytest.param(1, [23], id="one"),
    pytest.param(2, [12, 11], id="two"),
    pytest.param(5, [5, 5, 5, 5, 3], id="uneven-last"),
    pytest.param(23, [1] * 23, id="one-each"),
])
def test_split_writes_contiguous_ranges_byte_for_byte(source, tmp_path, shards, counts):
    path, _ = source
    m = Manifest.load(split_fvecs(path, str(tmp_path / "out"), shards))
    assert [s.count for s in m.shards] == counts
    assert [s.offset for s in m.shards] == list(np.cumsum([0] + counts[:-1]))
    joined = b"".join(pathlib.Path(s.vectors.verify(m.directory)).read_bytes() for s in m.shards)
    assert joined == pathlib.Path(path).read_bytes()
    assert (m.dimension, m.count, m.source.verify_at(m.source_path)) == (4, 23, path)


def test_split_ignores_a_partial_last_record_like_the_module(source, tmp_path):
    path, _ = source
    with open(path, "ab") as f:
        f.write(b"\x01\x02\x03")
    m = Manifest.load(split_fvecs(path, str(tmp_path / "out"), 2))
    assert m.count == 23
    m.source.verify_at(path)


@pytest.mark.parametrize("shards, match", [
    pytest.param(0, "into 0 shards", id="zero"),
    pytest.param(24, "shard 23 would be empty", id="more-than-vectors"),
    pytest.param(13, "shard 12 would be empty", id="ceil-leaves-last-empty"),
])
def test_split_refuses_empty_shards(source, tmp_path, shards, match):
    with pytest.raises(ValueError, match=match):
        split_fvecs(source[0], str(tmp_path / "out"), shards)


def test_split_refuses_records_of_another_dimension(source, tmp_path):
    path, _ = source
    with open(path, "r+b") as f:
        f.seek(7 * 20)
        f.write(struct.pack("<i", 5))
    with pytest.raises(ShardFileError, match=r"^Record 7 does not have dimension 4: .*base"):
        split_fvecs(path, str(tmp_path / "out"), 2)


def test_split_refuses_a_missing_or_empty_input(tmp_path):
    with pytest.raises(ShardFileError, match="No such .fvecs file"):
        split_fvecs(str(tmp_path / "none.fvecs"), str(tmp_path / "out"), 2)
    (tmp_path / "empty.fvecs").write_bytes(b"")
    with pytest.raises(ShardFileError, match="too short"):
        split_fvecs(str(tmp_path / "empty.fvecs"), str(tmp_path / "out"), 2)


@pytest.mark.parametrize("ordered", [False, True], ids=["id-order", "cluster-order"])
@pytest.mark.parametrize("sample", [None, 15], ids=["whole-file", "sample"])
@pytest.mark.parametrize("shards", [1, 3, 5])
def test_shard_lists_together_are_one_index(source, tmp_path, shards, sample, ordered):
    path, x = source
    mpath = split_fvecs(path, str(tmp_path / "out"), shards)
    m = train_shards(mpath, 4, epochs=3, sample=sample, cluster_order=ordered)
    assert m.cluster_ordered == ordered
    assert Manifest.load(mpath).index == m.index
    centroids, lists = union_lists(m)
    # Every vector in exactly one list, ascending: one index's lists over all the vectors.
    assert sorted(np.concatenate(lists).tolist()) == list(range(23))
    assert all((np.diff(lst) > 0).all() for lst in lists)
    # Each shard's file loads into an index over that shard's vectors alone.
    for s in m.shards:
        idx = quorant.VectorIndex()
        idx.load_fvecs(s.vectors.verify(m.directory))
        idx.load_index(s.index.verify(m.directory))
        part = read_ivf(os.path.join(m.directory, s.index.name))
        assert np.array_equal(part.centroids, centroids)
    if sample is None:
        return
    assert m.index.trained_on == 15
    np.testing.assert_array_equal(np.concatenate([np.full(len(lst), c) for c, lst in
                                                  enumerate(lists)])[np.argsort(
                                                      np.concatenate(lists))],
                                  nearest_centroids(centroids, x))


@pytest.mark.parametrize("metric", ["eucl", "cos"])
@pytest.mark.parametrize("simd", [False, True])
def test_assignment_takes_the_first_nearest_centroid(metric, simd):
    centroids = np.array([[1, 0], [0, 1], [1, 0], [-1, -1]], dtype=np.float32)
    vectors = np.array([
        [1, 1],            # equally near 0 and 1 (both metrics): the first
        [2, 0],            # at centroid 0 and its duplicate 2: the first
        [0, 3],            # nearest to 1
        [-2, -2],          # nearest to 3
        [np.nan, 0],       # no usable distance: cluster 0
    ], dtype=np.float32)
    assert nearest_centroids(centroids, vectors, metric, simd).tolist() == [0, 0, 1, 3, 0]


def test_train_refuses_a_changed_source(source, tmp_path):
    path, x = source
    mpath = split_fvecs(path, str(tmp_path / "out"), 2)
    write_vectors(path, x[::-1])
    with pytest.raises(ShardFileError, match="does not match its checksum: .*base.fvecs"):
        train_shards(mpath, 2)


def edit_manifest(mpath, edit):
    path = pathlib.Path(mpath)
    body = json.loads(path.read_text())
    edit(body)
    path.write_text(json.dumps(body))


@pytest.mark.parametrize("edit, match", [
    pytest.param(lambda b: b["shards"][1]["vectors"].update(name="../base.fvecs"),
                 "not a plain name", id="path-outside"),
    pytest.param(lambda b: b["shards"][1]["vectors"].update(name="/etc/passwd"),
                 "not a plain name", id="absolute-path"),
    pytest.param(lambda b: b["shards"][1].update(offset=11), "does not follow id 12",
                 id="gap-in-ids"),
    pytest.param(lambda b: b.update(count=24), "hold 23 vectors, not 24", id="wrong-total"),
    pytest.param(lambda b: b["shards"][0].update(count=13), "cannot hold 13 vectors",
                 id="count-against-size"),
    pytest.param(lambda b: b.pop("shards"), "'shards'", id="missing-key"),
])
def test_manifest_refuses_contradictions(source, tmp_path, edit, match):
    mpath = split_fvecs(source[0], str(tmp_path / "out"), 2)
    edit_manifest(mpath, edit)
    with pytest.raises(ManifestError, match=match) as e:
        Manifest.load(mpath)
    assert "\n" not in str(e.value)


def append_zeros(path):
    with open(path, "ab") as f:
        f.write(b"\0" * 20)


def flip_first_byte(path):
    with open(path, "r+b") as f:
        f.write(b"\x7f")


@pytest.mark.parametrize("damage, match", [
    pytest.param(os.remove, "missing", id="missing"),
    pytest.param(append_zeros, "has 240 bytes", id="grown"),
    pytest.param(flip_first_byte, "checksum", id="flipped-byte"),
])
def test_shard_file_checked_against_the_manifest(source, tmp_path, damage, match):
    m = Manifest.load(split_fvecs(source[0], str(tmp_path / "out"), 2))
    path = os.path.join(m.directory, m.shards[1].vectors.name)
    damage(path)
    with pytest.raises(ShardFileError, match=match + r".*shard-001\.[0-9a-f]+\.fvecs$"):
        m.shards[1].vectors.verify(m.directory)
