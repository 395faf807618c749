""".fvecs and .ivf files built byte by byte, and a small record whose trained state is known to
the bit, shared by the file tests and the misuse tests."""
import struct

import pytest


def ivf_bytes(centroids, lists, dim=None, magic=b"QRNT", version=1):
    """An .ivf file: header, centroids, then one length-prefixed id list per cluster."""
    dim = len(centroids[0]) if dim is None else dim
    out = magic + struct.pack("<Hii", version, len(centroids), dim)
    for c in centroids:
        out += struct.pack(f"<{len(c)}f", *c)
    for ids in lists:
        out += struct.pack(f"<i{len(ids)}i", len(ids), *ids)
    return out


def read_ivf(data):
    """(centroids, lists) of a well-formed .ivf file, as ivf_bytes would take them."""
    c, d = struct.unpack_from("<ii", data, 6)
    at = 14
    centroids = []
    for _ in range(c):
        centroids.append(list(struct.unpack_from(f"<{d}f", data, at)))
        at += 4 * d
    lists = []
    for _ in range(c):
        (n,) = struct.unpack_from("<i", data, at)
        lists.append(list(struct.unpack_from(f"<{n}i", data, at + 4)))
        at += 4 + 4 * n
    return centroids, lists


# Six vectors of dimension 2 in two well-separated groups, and a handcrafted index over them, so
# that the trained state is known to the bit without running K-Means.
VECTORS = [[0.0, 0.0], [1.0, 0.0], [0.0, 1.0], [10.0, 10.0], [11.0, 10.0], [10.0, 11.0]]
GOOD_CENTROIDS = [[0.25, 0.25], [10.25, 10.25]]
GOOD_LISTS = [[0, 1, 2], [3, 4, 5]]
# Another valid index over the same vectors, so that a load that half-happened would show.
OTHER_CENTROIDS = [[0.0, 0.5], [5.0, 5.0], [10.5, 10.5]]
OTHER_LISTS = [[2, 0], [1, 3], [5, 4]]
QUERIES = [[0.1, 0.2], [4.0, 6.0], [10.2, 10.9], [30.0, -3.0]]


def fvecs_bytes(vectors, dim=None):
    """One record per vector: an int32 dimension (the vector's length unless given), then the
    floats."""
    out = b""
    for v in vectors:
        out += struct.pack("<i", len(v) if dim is None else dim)
        out += struct.pack(f"<{len(v)}f", *v)
    return out


GOOD = ivf_bytes(GOOD_CENTROIDS, GOOD_LISTS)
OTHER = ivf_bytes(OTHER_CENTROIDS, OTHER_LISTS)


def write(path, data):
    path.write_bytes(data)
    return str(path)


def snapshot(idx, tmp_path):
    """Everything a caller can observe of a record without changing it: its vectors, its searches
    (probing one cluster and all of them), the saved index byte for byte, and its storage mode
    (told by how it refuses a vector of the wrong length)."""
    vectors = [idx.get_vector(i) for i in range(len(VECTORS))]
    with pytest.raises(IndexError):
        idx.get_vector(len(VECTORS))
    searches = [idx.search(q, k=len(VECTORS), nprobe=p) for q in QUERIES for p in (1, 3)]
    saved = tmp_path / "snapshot.ivf"
    idx.save_index(str(saved))
    with pytest.raises(RuntimeError) as refusal:
        idx.add_vector([0.0])
    return vectors, searches, saved.read_bytes(), str(refusal.value)
