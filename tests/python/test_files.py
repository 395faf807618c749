""".fvecs and .ivf files: round trips, status lines, and every kind of damaged file refused
with the record left exactly as it was."""
import os
import pathlib
import struct

import pytest

import quorant
from file_helpers import GOOD, OTHER, QUERIES, VECTORS, fvecs_bytes, ivf_bytes, snapshot, write

INT_MAX = 2**31 - 1

# Byte offsets in OTHER: header fields, then the first list's length and ids.
C_AT, D_AT = 6, 10
LISTS_AT = 14 + 4 * 3 * 2
FIRST_ID_AT = LISTS_AT + 4


def patched(data, offset, fmt, *values):
    raw = struct.pack(fmt, *values)
    return data[:offset] + raw + data[offset + len(raw):]


@pytest.fixture(params=["memory", "mapped"])
def trained(request, tmp_path, native_out):
    """Six vectors, held in memory or mapped from a file, with the GOOD index loaded. Returns the
    record and a function that asserts it is unchanged since the fixture was built."""
    idx = quorant.VectorIndex()
    if request.param == "memory":
        for v in VECTORS:
            idx.add_vector(v)
    else:
        idx.load_fvecs(write(tmp_path / "base.fvecs", fvecs_bytes(VECTORS)))
    idx.load_index(write(tmp_path / "good.ivf", GOOD))
    before = snapshot(idx, tmp_path)
    assert before[0] == VECTORS and before[2] == GOOD
    native_out()

    def assert_unchanged():
        assert snapshot(idx, tmp_path) == before

    return idx, assert_unchanged


# .ivf: damaged files

@pytest.mark.parametrize("length", range(len(OTHER)))
def test_load_index_refuses_every_truncation(trained, tmp_path, length):
    idx, assert_unchanged = trained
    with pytest.raises(RuntimeError, match=r"^Index file is truncated\.$"):
        idx.load_index(write(tmp_path / "short.ivf", OTHER[:length]))
    assert_unchanged()


@pytest.mark.parametrize("data, exc, message", [
    pytest.param(b"QRNX" + OTHER[4:], RuntimeError,
                 "Not a Quorant index file (bad magic bytes). Delete the .ivf file and retrain.",
                 id="bad-magic"),
    pytest.param(b"qrnt" + patched(OTHER, 4, "<H", 7)[4:], RuntimeError,
                 "Not a Quorant index file (bad magic bytes). Delete the .ivf file and retrain.",
                 id="bad-magic-before-bad-version"),
    pytest.param(b"XXXXX", RuntimeError,
                 "Not a Quorant index file (bad magic bytes). Delete the .ivf file and retrain.",
                 id="bad-magic-before-truncation"),
    pytest.param(patched(OTHER, 4, "<H", 2), RuntimeError, "Unsupported index version: 2",
                 id="version-2"),
    pytest.param(patched(OTHER, 4, "<H", 0), RuntimeError, "Unsupported index version: 0",
                 id="version-0"),
    pytest.param(patched(OTHER, 4, "<H", 65535), RuntimeError,
                 "Unsupported index version: 65535", id="version-65535-unsigned"),
    pytest.param(patched(patched(OTHER, 4, "<H", 2), D_AT, "<i", 3)[:8], RuntimeError,
                 "Unsupported index version: 2", id="version-before-dimension-and-truncation"),
    pytest.param(patched(OTHER, D_AT, "<i", 0), RuntimeError,
                 "Dimension mismatch: data dim=2, index dim=0", id="dimension-0"),
    pytest.param(patched(OTHER, D_AT, "<i", 3), RuntimeError,
                 "Dimension mismatch: data dim=2, index dim=3", id="dimension-3"),
    pytest.param(patched(OTHER, D_AT, "<i", -1), RuntimeError,
                 "Dimension mismatch: data dim=2, index dim=-1", id="dimension-negative"),
    pytest.param(patched(OTHER, C_AT, "<ii", INT_MAX, 3)[:18], RuntimeError,
                 "Dimension mismatch: data dim=2, index dim=3",
                 id="dimension-before-count-and-truncation"),
    pytest.param(patched(OTHER, C_AT, "<i", -1), ValueError,
                 "Negative cluster count in index file: -1", id="cluster-count-negative"),
    pytest.param(patched(OTHER, C_AT, "<i", -INT_MAX - 1), ValueError,
                 "Negative cluster count in index file: -2147483648", id="cluster-count-min"),
    pytest.param(patched(OTHER, C_AT, "<i", INT_MAX), RuntimeError, "Index file is truncated.",
                 id="cluster-count-huge"),
    pytest.param(patched(OTHER, C_AT, "<i", 4), RuntimeError, "Index file is truncated.",
                 id="cluster-count-one-too-many"),
    pytest.param(patched(OTHER, LISTS_AT, "<i", -1), ValueError,
                 "Negative list length in index file: -1", id="list-length-negative"),
    pytest.param(patched(OTHER, LISTS_AT, "<i", INT_MAX), RuntimeError,
                 "Index file is truncated.", id="list-length-huge"),
    pytest.param(patched(OTHER, len(OTHER) - 12, "<i", INT_MAX), RuntimeError,
                 "Index file is truncated.", id="last-list-length-huge"),
    pytest.param(patched(OTHER, len(OTHER) - 12, "<i", 3), RuntimeError,
                 "Index file is truncated.", id="last-list-length-one-too-many"),
    pytest.param(patched(OTHER, FIRST_ID_AT, "<i", -1), RuntimeError,
                 "Index file lists vector id -1, but the index holds 6 vectors.",
                 id="id-negative"),
    pytest.param(patched(OTHER, FIRST_ID_AT, "<i", 6), RuntimeError,
                 "Index file lists vector id 6, but the index holds 6 vectors.",
                 id="id-num-vectors"),
    pytest.param(patched(OTHER, len(OTHER) - 4, "<i", INT_MAX), RuntimeError,
                 "Index file lists vector id 2147483647, but the index holds 6 vectors.",
                 id="last-id-huge"),
    pytest.param(patched(OTHER, FIRST_ID_AT, "<i", 0), RuntimeError,
                 "Index file lists vector id 0 more than once.", id="id-twice-in-one-list"),
    pytest.param(patched(OTHER, len(OTHER) - 4, "<i", 2), RuntimeError,
                 "Index file lists vector id 2 more than once.", id="id-in-first-and-last-list"),
])
def test_load_index_refuses_damaged_file(trained, tmp_path, data, exc, message):
    idx, assert_unchanged = trained
    with pytest.raises(exc) as err:
        idx.load_index(write(tmp_path / "bad.ivf", data))
    assert str(err.value) == message
    assert_unchanged()


def test_load_index_refuses_missing_file_and_directory(trained, tmp_path):
    idx, assert_unchanged = trained
    with pytest.raises(RuntimeError, match=r"^Cannot open index file\.$"):
        idx.load_index(str(tmp_path / "missing.ivf"))
    with pytest.raises(RuntimeError) as err:
        idx.load_index(str(tmp_path))
    assert str(err.value) == f"Not a regular file: {tmp_path}"
    assert_unchanged()


def test_load_index_without_vectors_names_dim_zero(empty_index, tmp_path, native_out):
    with pytest.raises(RuntimeError) as err:
        empty_index.load_index(write(tmp_path / "good.ivf", GOOD))
    assert str(err.value) == "Dimension mismatch: data dim=0, index dim=2"
    # Dimension 0 in the file is refused even when the record's dim is 0 too.
    with pytest.raises(RuntimeError) as err:
        empty_index.load_index(write(tmp_path / "zero.ivf", patched(GOOD, D_AT, "<i", 0)))
    assert str(err.value) == "Dimension mismatch: data dim=0, index dim=0"
    with pytest.raises(RuntimeError, match="No index to save"):
        empty_index.save_index(str(tmp_path / "none.ivf"))
    assert native_out() == ""


# .ivf: what loads, and how it saves

def test_loaded_index_resaves_identically_and_searches_the_same(trained, tmp_path, native_out):
    idx, _ = trained
    idx.load_index(write(tmp_path / "other.ivf", OTHER + b"trailing bytes are never read"))
    assert native_out() == "Index loaded: 3 clusters\n"
    out = tmp_path / "resaved.ivf"
    idx.save_index(str(out))
    assert native_out() == f"Index saved to {out}\n"
    assert out.read_bytes() == OTHER

    fresh = quorant.VectorIndex()
    for v in VECTORS:
        fresh.add_vector(v)
    fresh.load_index(str(out))
    for q in QUERIES:
        for nprobe in (1, 2, 3):
            assert fresh.search(q, k=6, nprobe=nprobe) == idx.search(q, k=6, nprobe=nprobe)
    # Probing cluster 0 of OTHER alone finds exactly ids 2 and 0.
    assert idx.search([0.0, 0.5], k=6, nprobe=1) == [(0, 0.25), (2, 0.25)]


def test_trained_index_round_trips(tmp_path, native_out):
    """An index from K-Means: the file has the documented size and layout, and loading it into
    another record over the same vectors answers every search the same way."""
    first = quorant.VectorIndex()
    vectors = [[float((7 * i) % 13), float((5 * i) % 11), float(i % 3)] for i in range(40)]
    for v in vectors:
        first.add_vector(v)
    first.build_index(4, 3)
    path = tmp_path / "trained.ivf"
    first.save_index(str(path))
    data = path.read_bytes()
    c, d, n = 4, 3, 40
    assert len(data) == 14 + 4 * c * (d + 1) + 4 * n
    assert data[:6] == b"QRNT\x01\x00" and struct.unpack_from("<ii", data, 6) == (c, d)

    second = quorant.VectorIndex()
    for v in vectors:
        second.add_vector(v)
    second.load_index(str(path))
    again = tmp_path / "again.ivf"
    second.save_index(str(again))
    assert again.read_bytes() == data
    for q in vectors[:10]:
        for nprobe in (1, 2, 4):
            assert second.search(q, k=5, nprobe=nprobe) == first.search(q, k=5, nprobe=nprobe)


def test_index_with_no_clusters_loads_as_trained(trained, tmp_path, native_out):
    idx, _ = trained
    idx.load_index(write(tmp_path / "empty.ivf", b"QRNT" + struct.pack("<Hii", 1, 0, 2)))
    assert native_out() == "Index loaded: 0 clusters\n"
    assert idx.search([0.0, 0.0], k=3, nprobe=5) == []
    out = tmp_path / "out.ivf"
    idx.save_index(str(out))
    assert out.read_bytes() == b"QRNT\x01\x00" + struct.pack("<ii", 0, 2)


def test_load_index_replaces_a_larger_index(three_vectors, tmp_path):
    eight = ivf_bytes([[float(i), 0.0] for i in range(8)], [[0, 1, 2]] + [[]] * 7)
    four = ivf_bytes([[float(i), 1.0] for i in range(4)], [[], [2], [0, 1], []])
    three_vectors.load_index(write(tmp_path / "eight.ivf", eight))
    three_vectors.load_index(write(tmp_path / "four.ivf", four))
    out = tmp_path / "out.ivf"
    three_vectors.save_index(str(out))
    assert out.read_bytes() == four


# .fvecs: damaged files

@pytest.mark.parametrize("data, message", [
    pytest.param(b"", "mmap failed.", id="zero-length"),
    pytest.param(b"\x02", "File too short for an .fvecs dimension field: {path}", id="1-byte"),
    pytest.param(b"\x02\x00", "File too short for an .fvecs dimension field: {path}",
                 id="2-bytes"),
    pytest.param(b"\x02\x00\x00", "File too short for an .fvecs dimension field: {path}",
                 id="3-bytes"),
    pytest.param(fvecs_bytes(VECTORS, dim=0), "Invalid .fvecs dimension 0 in file: {path}",
                 id="dimension-0"),
    pytest.param(fvecs_bytes(VECTORS, dim=-1), "Invalid .fvecs dimension -1 in file: {path}",
                 id="dimension-minus-1"),
    pytest.param(struct.pack("<i", -INT_MAX - 1),
                 "Invalid .fvecs dimension -2147483648 in file: {path}", id="dimension-min"),
    pytest.param(fvecs_bytes([[1.0, 2.0, 3.0]] * 8),
                 "Cannot map {path}: its dimension 3 differs from the trained index's 2.",
                 id="dimension-differs-from-index"),
    pytest.param(fvecs_bytes(VECTORS[:5]),
                 "Cannot map {path}: the trained index lists vector id 5 but the file holds 5 "
                 "vectors.", id="fewer-vectors-than-index"),
    pytest.param(fvecs_bytes(VECTORS)[:-1],
                 "Cannot map {path}: the trained index lists vector id 5 but the file holds 5 "
                 "vectors.", id="last-record-cut"),
])
def test_load_fvecs_refuses_damaged_file(trained, tmp_path, data, message):
    idx, assert_unchanged = trained
    path = write(tmp_path / "bad.fvecs", data)
    with pytest.raises(RuntimeError) as err:
        idx.load_fvecs(path)
    assert str(err.value) == message.format(path=path)
    assert_unchanged()


def test_load_fvecs_refuses_missing_file_and_directory(trained, tmp_path):
    idx, assert_unchanged = trained
    missing = str(tmp_path / "no such dir" / "x.fvecs")
    with pytest.raises(RuntimeError) as err:
        idx.load_fvecs(missing)
    assert str(err.value) == "Could not open file: " + missing
    with pytest.raises(RuntimeError) as err:
        idx.load_fvecs(str(tmp_path))
    assert str(err.value) == f"Not a regular file: {tmp_path}"
    assert_unchanged()


def sparse_fvecs(path, records):
    """A file of `records` records of dimension 1 that costs no disk: the first dimension field
    is written, everything else is a hole that reads as zeros."""
    with open(path, "wb") as f:
        f.write(struct.pack("<i", 1))
        f.truncate(records * 8)
    return str(path)


def test_load_fvecs_counts_up_to_the_largest_id(empty_index, tmp_path, native_out):
    path = sparse_fvecs(tmp_path / "most.fvecs", INT_MAX)
    empty_index.load_fvecs(path)
    assert native_out() == f"[Quorant] Loaded {INT_MAX} vectors (dim=1) via mmap.\n"
    assert empty_index.get_vector(INT_MAX - 1) == [0.0]
    with pytest.raises(IndexError):
        empty_index.get_vector(INT_MAX)

    too_many = sparse_fvecs(tmp_path / "too-many.fvecs", INT_MAX + 1)
    with pytest.raises(RuntimeError) as err:
        empty_index.load_fvecs(too_many)
    assert str(err.value) == "More than 2147483647 vectors in file: " + too_many
    assert empty_index.get_vector(INT_MAX - 1) == [0.0]


# .fvecs: what loads, and how it exports

def test_load_fvecs_keeps_a_matching_index(trained, tmp_path, native_out):
    idx, _ = trained
    moved = [[x + 100.0, y] for x, y in VECTORS] + [[0.0, 0.0]]
    idx.load_fvecs(write(tmp_path / "moved.fvecs", fvecs_bytes(moved)))
    assert native_out() == "[Quorant] Loaded 7 vectors (dim=2) via mmap.\n"
    out = tmp_path / "kept.ivf"
    idx.save_index(str(out))
    assert out.read_bytes() == GOOD
    # The lists now point at the moved vectors, and the new id 6, at the query itself, is in
    # none of them.
    assert idx.search([0.0, 0.0], k=1, nprobe=1) == [(0, 10000.0)]
    assert sorted(i for i, _ in idx.search([0.0, 0.0], k=7, nprobe=2)) == [0, 1, 2, 3, 4, 5]


def test_untrained_record_maps_any_dimension(three_vectors, tmp_path, native_out):
    three_vectors.load_fvecs(write(tmp_path / "d3.fvecs", fvecs_bytes([[1.0, 2.0, 3.0]])))
    assert native_out() == "[Quorant] Loaded 1 vectors (dim=3) via mmap.\n"
    assert three_vectors.get_vector(0) == [1.0, 2.0, 3.0]
    with pytest.raises(IndexError):
        three_vectors.get_vector(1)
    with pytest.raises(RuntimeError, match=r"^Cannot add vectors to a read-only mmap index\.$"):
        three_vectors.add_vector([1.0, 2.0, 3.0])


def test_load_fvecs_reads_every_record_with_the_first_dimension(empty_index, tmp_path,
                                                                 native_out):
    # Later dimension fields say 7 and -1, and 5 trailing bytes make no whole record.
    data = fvecs_bytes([[1.0, 2.0]]) + fvecs_bytes([[3.0, 4.0]], dim=7)
    data += fvecs_bytes([[5.0, 6.0]], dim=-1) + b"\x02\x00\x00\x00\x01"
    empty_index.load_fvecs(write(tmp_path / "mixed.fvecs", data))
    assert native_out() == "[Quorant] Loaded 3 vectors (dim=2) via mmap.\n"
    assert [empty_index.get_vector(i) for i in range(3)] == [[1.0, 2.0], [3.0, 4.0], [5.0, 6.0]]
    with pytest.raises(IndexError):
        empty_index.get_vector(3)


def test_file_too_short_for_one_record_maps_no_vectors(empty_index, tmp_path, native_out):
    empty_index.load_fvecs(write(tmp_path / "short.fvecs", struct.pack("<i3f", 4, 1, 2, 3)))
    assert native_out() == "[Quorant] Loaded 0 vectors (dim=4) via mmap.\n"
    with pytest.raises(IndexError):
        empty_index.get_vector(0)
    # The mapped-mode test comes before the count test.
    with pytest.raises(RuntimeError, match=r"^Already using mmap; cannot export in-memory data\.$"):
        empty_index.write_fvecs(str(tmp_path / "out.fvecs"))


def test_second_load_fvecs_replaces_the_first(empty_index, tmp_path, native_out):
    empty_index.load_fvecs(write(tmp_path / "a.fvecs", fvecs_bytes([[1.0], [2.0]])))
    empty_index.load_fvecs(write(tmp_path / "b.fvecs", fvecs_bytes([[5.0, 6.0, 7.0]])))
    assert native_out().splitlines()[-1] == "[Quorant] Loaded 1 vectors (dim=3) via mmap."
    assert empty_index.get_vector(0) == [5.0, 6.0, 7.0]
    with pytest.raises(IndexError):
        empty_index.get_vector(1)


# Quiet NaNs with payloads, both infinities, -0.0, the smallest subnormal and the largest float.
SPECIAL_BITS = [0x7FC00001, 0xFFC12345, 0x7F800000, 0xFF800000, 0x80000000, 0x00000001, 0x7F7FFFFF,
                0x3F800000]


def float_from_bits(bits):
    return struct.unpack("<f", struct.pack("<I", bits))[0]


def bits_of(values):
    return [struct.unpack("<I", struct.pack("<f", v))[0] for v in values]


def test_write_then_load_fvecs_keeps_every_bit(empty_index, tmp_path, native_out):
    rows = [SPECIAL_BITS[i:i + 4] for i in range(0, len(SPECIAL_BITS), 4)]
    for row in rows:
        empty_index.add_vector([float_from_bits(b) for b in row])
    path = tmp_path / "special.fvecs"
    empty_index.write_fvecs(str(path))
    assert native_out() == f"Wrote 2 vectors to {path}\n"
    expected = b"".join(struct.pack("<i4I", 4, *row) for row in rows)
    assert path.read_bytes() == expected

    mapped = quorant.VectorIndex()
    mapped.load_fvecs(str(path))
    assert native_out().endswith("[Quorant] Loaded 2 vectors (dim=4) via mmap.\n")
    assert [bits_of(mapped.get_vector(i)) for i in range(2)] == rows


def test_write_fvecs_of_three_vectors_of_dimension_two(three_vectors, tmp_path):
    path = tmp_path / "three.fvecs"
    three_vectors.write_fvecs(str(path))
    assert path.read_bytes() == struct.pack("<i2fi2fi2f", 2, 0, 0, 2, 3, 4, 2, 1, 1)
    assert len(path.read_bytes()) == 36


# paths, refusals that touch no file, and failing disks

def test_bytes_paths_work_and_path_objects_do_not(tmp_path, native_out):
    idx = quorant.VectorIndex()
    for v in VECTORS:
        idx.add_vector(v)
    base = os.fsencode(tmp_path / "b.fvecs")
    index = os.fsencode(tmp_path / "b.ivf")
    write(tmp_path / "good.ivf", GOOD)
    idx.write_fvecs(base)
    idx.load_index(os.fsencode(tmp_path / "good.ivf"))
    idx.save_index(index)
    idx.load_fvecs(base)
    idx.load_index(index)
    assert native_out().splitlines()[-5:] == [
        f"Wrote 6 vectors to {tmp_path / 'b.fvecs'}",
        "Index loaded: 2 clusters",
        f"Index saved to {tmp_path / 'b.ivf'}",
        "[Quorant] Loaded 6 vectors (dim=2) via mmap.",
        "Index loaded: 2 clusters",
    ]
    for method in (idx.load_fvecs, idx.write_fvecs, idx.save_index, idx.load_index):
        with pytest.raises(TypeError):
            method(pathlib.Path(base.decode()))


@pytest.mark.parametrize("make, call, message", [
    pytest.param("empty", "write_fvecs", "No data to write.", id="export-empty"),
    pytest.param("mapped", "write_fvecs", "Already using mmap; cannot export in-memory data.",
                 id="export-mapped"),
    pytest.param("untrained", "save_index", "No index to save.", id="save-untrained"),
    # load_fvecs refuses dimension 0, so such a file is not written either.
    pytest.param("dimension-0", "write_fvecs", "Cannot export vectors of dimension 0.",
                 id="export-dimension-0"),
])
def test_refused_save_or_export_touches_no_file(tmp_path, native_out, make, call, message):
    idx = quorant.VectorIndex()
    if make == "mapped":
        idx.load_fvecs(write(tmp_path / "base.fvecs", fvecs_bytes(VECTORS)))
    elif make == "untrained":
        idx.add_vector([1.0, 2.0])
    elif make == "dimension-0":
        for _ in range(3):
            idx.add_vector([])
    native_out()
    missing = tmp_path / "missing.out"
    existing = tmp_path / "existing.out"
    existing.write_bytes(b"keep me")
    for target in (missing, existing):
        with pytest.raises(RuntimeError) as err:
            getattr(idx, call)(str(target))
        assert str(err.value) == message
    assert not missing.exists()
    assert existing.read_bytes() == b"keep me"
    assert native_out() == ""


@pytest.mark.parametrize("call", ["write_fvecs", "save_index"])
def test_unwritable_output_is_an_error(tmp_path, native_out, call):
    idx = quorant.VectorIndex()
    for v in VECTORS:
        idx.add_vector(v)
    idx.load_index(write(tmp_path / "good.ivf", GOOD))
    native_out()
    with pytest.raises(RuntimeError, match=r"^Cannot open output file\.$"):
        getattr(idx, call)(str(tmp_path / "no such dir" / "out"))
    # /dev/full opens but refuses every byte: the failure shows when the stream is flushed or
    # closed, and must not be reported as a success.
    with pytest.raises(RuntimeError) as err:
        getattr(idx, call)("/dev/full")
    assert str(err.value) == "Write failed: /dev/full"
    assert native_out() == ""


# descriptors and mappings

def open_fds():
    return len(os.listdir("/proc/self/fd"))


def mappings_of(path):
    with open("/proc/self/maps") as maps:
        return sum(1 for line in maps if line.rstrip("\n").endswith(path))


def vm_flags_of(path):
    """The VmFlags of the one mapping of `path` in this process."""
    with open("/proc/self/smaps") as smaps:
        lines = smaps.read().splitlines()
    starts = [i for i, line in enumerate(lines) if line.endswith(path)]
    assert len(starts) == 1
    return next(line for line in lines[starts[0]:] if line.startswith("VmFlags:")).split()[1:]


@pytest.mark.skipif(not os.path.exists("/sys/kernel/mm/transparent_hugepage"),
                    reason="kernel without transparent huge pages")
def test_mapping_is_advised_to_use_huge_pages(tmp_path, native_out):
    base = write(tmp_path / "base.fvecs", fvecs_bytes(VECTORS))
    idx = quorant.VectorIndex()
    idx.load_fvecs(base)
    assert "hg" in vm_flags_of(base)
    assert idx.get_vector(5) == VECTORS[5]


def test_no_descriptor_or_mapping_outlives_its_use(tmp_path, native_out):
    base = write(tmp_path / "base.fvecs", fvecs_bytes(VECTORS))
    good = write(tmp_path / "good.ivf", GOOD)
    refused = {
        "empty": write(tmp_path / "empty.fvecs", b""),
        "short": write(tmp_path / "short.fvecs", b"\x02\x00"),
        "dim0": write(tmp_path / "dim0.fvecs", fvecs_bytes(VECTORS, dim=0)),
        "dim3": write(tmp_path / "dim3.fvecs", fvecs_bytes([[1.0, 2.0, 3.0]] * 6)),
        "few": write(tmp_path / "few.fvecs", fvecs_bytes(VECTORS[:2])),
    }
    bad_ivf = write(tmp_path / "bad.ivf", OTHER[:-3])
    kept = write(tmp_path / "kept.fvecs", fvecs_bytes(VECTORS))
    fds_before = open_fds()

    keeper = quorant.VectorIndex()
    for _ in range(50):
        idx = quorant.VectorIndex()
        idx.load_fvecs(base)
        idx.load_fvecs(base)  # replacing a mapping releases the old one
        idx.load_index(good)
        for path in refused.values():
            with pytest.raises(RuntimeError):
                idx.load_fvecs(path)
        with pytest.raises(RuntimeError):
            idx.load_fvecs(str(tmp_path / "missing"))
        with pytest.raises(RuntimeError):
            idx.load_index(bad_ivf)
        idx.save_index(str(tmp_path / "out.ivf"))
        assert mappings_of(base) == 1
        del idx
        keeper.load_fvecs(kept)  # replaces its own mapping each time
    writer = quorant.VectorIndex()
    writer.add_vector([1.0])
    for _ in range(50):
        with pytest.raises(RuntimeError):
            writer.write_fvecs("/dev/full")
    native_out()

    assert open_fds() == fds_before
    assert mappings_of(base) == 0
    assert mappings_of(kept) == 1
    del keeper
    assert mappings_of(kept) == 0
    assert all(mappings_of(p) == 0 for p in refused.values())
