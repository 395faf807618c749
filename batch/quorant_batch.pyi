"""Whole NumPy batches over a quorant.VectorIndex on every core"""

# Type stubs for the batch module: the same names, parameters, defaults and types as the
# signatures the module shows. Installed beside the module and as the stub-only package
# quorant_batch-stubs, like the main module's stubs.

from typing import Callable, Dict, List, Optional, Tuple, Union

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
    """Search every row of a 2-D array of queries on every core; returns (ids, distances)"""

def add(index: VectorIndex, vectors: npt.ArrayLike) -> None:
    """Add every row of a 2-D array as add_vector would, under one lock: all rows or none"""

def assign(
    index_or_centroids: Union[VectorIndex, npt.ArrayLike],
    vectors: npt.ArrayLike,
    metric: str = "eucl",
    threads: Optional[int] = None,
) -> npt.NDArray[np.int32]:
    """Each row's cluster (int32) as training's assignment pass picks it"""

def train(
    index: VectorIndex,
    num_clusters: Optional[int] = None,
    epochs: int = 10,
    metric: str = "eucl",
    seed: Optional[int] = None,
    centroids: Optional[npt.ArrayLike] = None,
    threads: Optional[int] = None,
    progress: Optional[Callable[[int, int], object]] = None,
) -> List[Dict[str, int]]:
    """Train as build_index does on every core, bit for bit the one-thread result"""

def centroids(index: VectorIndex) -> npt.NDArray[np.float32]:
    """A copy of the trained centroids as a (C, d) float32 array"""

def lists(index: VectorIndex) -> List[npt.NDArray[np.int32]]:
    """Copies of the trained inverted lists, one int32 array per cluster"""
