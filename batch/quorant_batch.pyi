"""Whole NumPy batches over a quorant.VectorIndex on every core"""

# Type stubs for the batch module: the same names, parameters, defaults and types as the
# signatures the module shows. Installed beside the module and as the stub-only package
# quorant_batch-stubs, like the main module's stubs.

from typing import List, Optional, Tuple, Union

import numpy as np
import numpy.typing as npt

from quorant import VectorIndex

def search(
    index: VectorIndex,
    queries: npt.ArrayLike,
    k: int = 1,
    nprobe: int = 1,
    metric: str = "eucl",
    threads: Optional[int] = None,
) -> Tuple[npt.NDArray[np.int64], npt.NDArray[np.float32]]:
    """Search every row of a 2-D array of queries on `threads` threads (default: every CPU this process may use), outside the interpreter lock. Returns (ids int64, distances float32), shape (n, min(k, number of vectors)): row r is index.search(queries[r], k, nprobe, metric), padded with -1 and inf."""

def add(index: VectorIndex, vectors: npt.ArrayLike) -> None:
    """Add every row of a 2-D array as a loop of add_vector would, under one exclusive lock: all rows or none."""

def assign(
    index_or_centroids: Union[VectorIndex, npt.ArrayLike],
    vectors: npt.ArrayLike,
    metric: str = "eucl",
    threads: Optional[int] = None,
) -> npt.NDArray[np.int32]:
    """The cluster of every row of a 2-D array (int32) as training's assignment pass picks it: the first centroid at the smallest distance below FLT_MAX, else 0. An index gives its trained centroids and its SIMD setting's kernel; an array of centroids uses the SIMD kernel."""

def centroids(index: VectorIndex) -> npt.NDArray[np.float32]:
    """A copy of the trained centroids as a (C, d) float32 array"""

def lists(index: VectorIndex) -> List[npt.NDArray[np.int32]]:
    """Copies of the trained inverted lists, one int32 array per cluster"""
