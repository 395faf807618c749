"""The three file layouts the cluster tools read and write, stated once, and file checksums.
docs/file-formats.md describes them for users.

All integers and floats are little-endian with no padding.
  .fvecs  per record: int32 dimension d | d x float32
  .ivecs  per record: int32 length k | k x int32
  .ivf    char[4] "QRNT" | uint16 version 1 | int32 C | int32 D | C x D float32 centroids |
          C list records: int32 L | L x int32 vector ids
"""
from __future__ import annotations

import hashlib
import os
import struct
from dataclasses import dataclass
from typing import List, Optional, Sequence

import numpy as np

IVF_MAGIC = b"QRNT"
IVF_VERSION = 1
_IVF_HEADER = struct.Struct("<4sHii")
_INT32 = np.dtype("<i4")
_FLOAT32 = np.dtype("<f4")


class ShardFileError(RuntimeError):
    """A file that is missing, damaged or does not match what refers to it. The message is one
    line and names the file."""


@dataclass(frozen=True)
class FvecsShape:
    dimension: int
    count: int

    @property
    def record_bytes(self) -> int:
        return 4 * self.dimension + 4


def fvecs_shape(path: str) -> FvecsShape:
    """Dimension from the first record and count from the size (a partial last record is
    ignored), as the module's own reader takes them."""
    try:
        size = os.path.getsize(path)
        with open(path, "rb") as f:
            head = f.read(4)
    except FileNotFoundError:
        raise ShardFileError(f"No such .fvecs file: {path}") from None
    if len(head) < 4:
        raise ShardFileError(f"File too short for an .fvecs dimension field: {path}")
    dim = struct.unpack("<i", head)[0]
    if dim <= 0:
        raise ShardFileError(f"Invalid .fvecs dimension {dim} in file: {path}")
    return FvecsShape(dim, size // (4 * dim + 4))


def map_fvecs_records(path: str, shape: FvecsShape) -> np.ndarray:
    """The file's whole records as a read-only (count, d + 1) float32 map; column 0 holds the
    dimension fields' bits."""
    if shape.count == 0:
        return np.empty((0, shape.dimension + 1), dtype=_FLOAT32)
    return np.memmap(path, dtype=_FLOAT32, mode="r", shape=(shape.count, shape.dimension + 1))


def fvecs_records(vectors: np.ndarray) -> np.ndarray:
    """Rows of float32 vectors as .fvecs records (dimension field, then the components)."""
    vectors = np.ascontiguousarray(vectors, dtype=_FLOAT32)
    n, d = vectors.shape
    rec = np.empty((n, d + 1), dtype=_FLOAT32)
    rec[:, 0] = np.array([d], dtype=_INT32).view(_FLOAT32)[0]
    rec[:, 1:] = vectors
    return rec


def write_fvecs(path: str, vectors: np.ndarray) -> None:
    """Writes rows of vectors, rounded to float32, as an .fvecs file that load_fvecs maps."""
    fvecs_records(vectors).tofile(path)


def read_fvecs(path: str, limit: Optional[int] = None) -> np.ndarray:
    """The vectors of an .fvecs file (the first limit of them) as a float32 matrix in memory.
    Refuses a file whose records do not all carry the first record's dimension."""
    shape = fvecs_shape(path)
    count = shape.count if limit is None else min(shape.count, max(limit, 0))
    records = map_fvecs_records(path, FvecsShape(shape.dimension, count))
    if (records[:, 0].view(_INT32) != shape.dimension).any():
        raise ShardFileError(f"Records of different dimensions in .fvecs file: {path}")
    return np.array(records[:, 1:], dtype=_FLOAT32, order="C")


def write_ivecs(f, rows: np.ndarray) -> None:
    """Appends rows of int32 items to an open binary file as .ivecs records."""
    rows = np.ascontiguousarray(rows, dtype=_INT32)
    n, k = rows.shape
    rec = np.empty((n, k + 1), dtype=_INT32)
    rec[:, 0] = k
    rec[:, 1:] = rows
    f.write(rec.tobytes())


def read_ivecs(path: str) -> np.ndarray:
    """An .ivecs file whose records all have the first record's length, as an int32 matrix."""
    raw = np.fromfile(path, dtype=_INT32)
    if raw.size == 0:
        return np.empty((0, 0), dtype=np.int32)
    k = int(raw[0])
    rows = raw.reshape(-1, k + 1)
    return np.ascontiguousarray(rows[:, 1:])


@dataclass
class IvfIndex:
    centroids: np.ndarray  # (C, D) float32
    lists: List[np.ndarray]  # C int32 arrays of vector ids

    @property
    def num_clusters(self) -> int:
        return len(self.lists)


def read_ivf(path: str) -> IvfIndex:
    """Parses an .ivf file the module wrote. Only files from a trusted writer are read here (the
    module's own loader validates what the shards serve)."""
    with open(path, "rb") as f:
        data = f.read()
    magic, version, c, d = _IVF_HEADER.unpack_from(data, 0)
    if magic != IVF_MAGIC or version != IVF_VERSION or c < 0 or d <= 0:
        raise ShardFileError(f"Not an index file this version writes: {path}")
    pos = _IVF_HEADER.size
    centroids = np.frombuffer(data, dtype=_FLOAT32, count=c * d, offset=pos).reshape(c, d)
    pos += 4 * c * d
    lists = []
    for _ in range(c):
        (length,) = struct.unpack_from("<i", data, pos)
        lists.append(np.frombuffer(data, dtype=_INT32, count=length, offset=pos + 4))
        pos += 4 + 4 * length
    return IvfIndex(centroids.copy(), [lst.copy() for lst in lists])


def write_ivf(path: str, centroids: np.ndarray, lists: Sequence[np.ndarray]) -> None:
    """Writes an index that the module's load_index reads back."""
    centroids = np.ascontiguousarray(centroids, dtype=_FLOAT32)
    c, d = centroids.shape
    if len(lists) != c:
        raise ValueError(f"{len(lists)} lists for {c} centroids")
    with open(path, "wb") as f:
        f.write(_IVF_HEADER.pack(IVF_MAGIC, IVF_VERSION, c, d))
        f.write(centroids.tobytes())
        for ids in lists:
            ids = np.ascontiguousarray(ids, dtype=_INT32)
            f.write(struct.pack("<i", len(ids)))
            f.write(ids.tobytes())


def sha256_of(path: str, chunk: int = 8 << 20) -> str:
    """Hex SHA-256 of a file, read in chunks so that memory stays flat whatever its size."""
    h = hashlib.sha256()
    buf = bytearray(chunk)
    view = memoryview(buf)
    with open(path, "rb", buffering=0) as f:
        while True:
            n = f.readinto(buf)
            if not n:
                break
            h.update(view[:n])
    return h.hexdigest()
