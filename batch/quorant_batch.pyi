"""Whole NumPy batches over a quorant.VectorIndex on every core"""

# Type stubs for the batch module: the same names, parameters, defaults and types as the
# signatures the module shows. Installed beside the module and as the stub-only package
# quorant_batch-stubs, like the main module's stubs.

from typing import Any, Callable, Dict, Iterable, List, Optional, Tuple, Union, type_check_only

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

def search_probed(
    index: VectorIndex,
    queries: npt.ArrayLike,
    nprobes: npt.NDArray[np.integer],
    k: int = 1,
    metric: str = "eucl",
    threads: Optional[int] = None,
) -> Tuple[npt.NDArray[np.int64], npt.NDArray[np.float32]]:
    """Search each row of a 2-D array, row r probing nprobes[r] lists; returns (ids, distances)"""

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

def cpu_count() -> int:
    """The CPUs this process may run on (its affinity mask): the default number of threads"""

def kmeans(
    vectors: npt.ArrayLike,
    num_clusters: int,
    epochs: int = 10,
    metric: str = "eucl",
    simd: bool = True,
    progress: Optional[Callable[[int], object]] = None,
    threads: Optional[int] = None,
    seed: Optional[int] = None,
) -> Tuple[npt.NDArray[np.float32], List[npt.NDArray[np.int32]]]:
    """K-Means over the rows of a 2-D array as build_index trains; returns (centroids, lists)"""

def initial_ids(count: int, num_clusters: int, seed: int) -> npt.NDArray[np.int64]:
    """The first num_clusters ids of build_index's seeded shuffle of count ids: a start"""

def update_centroids(
    centroids: npt.ArrayLike,
    sums: npt.NDArray[np.float32],
    counts: npt.NDArray[np.int64],
) -> npt.NDArray[np.float32]:
    """K-Means's update from per-cluster sums and counts: a new (C, d) float32 array"""

def centroids(index: VectorIndex) -> npt.NDArray[np.float32]:
    """A copy of the trained centroids as a (C, d) float32 array"""

def lists(index: VectorIndex) -> List[npt.NDArray[np.int32]]:
    """Copies of the trained inverted lists, one int32 array per cluster"""

@type_check_only
class _Pybind11Type(type):
    """The metaclass the binding library gives its classes (pybind11_builtins.pybind11_type)."""

class Codes(metaclass=_Pybind11Type):
    """Compact codes of a trained index's lists"""

    # Made by encode and load_codes only: the constructor refuses every call.
    def __init__(self, /, *args: object, **kwargs: object) -> None: ...
    @property
    def family(self) -> str: ...
    @property
    def metric(self) -> str: ...
    @property
    def dim(self) -> int: ...
    @property
    def sub_dim(self) -> int: ...
    @property
    def seed(self) -> int: ...
    @property
    def num_lists(self) -> int: ...
    @property
    def num_vectors(self) -> int: ...
    @property
    def nbytes(self) -> int: ...
    @property
    def table_nbytes(self) -> int: ...
    def save(self, path: str) -> None:
        """Write the codes file at path, replacing it whole or not at all"""
    def verify(self) -> bool:
        """Whether every block still matches the checksum it was written with"""

def encode(
    index: VectorIndex,
    family: str = "pq4",
    metric: str = "eucl",
    sub_dim: int = 0,
    seed: int = 0,
    threads: Optional[int] = None,
) -> Codes:
    """Encode every listed vector of a trained index as compact codes on every core"""

def load_codes(path: str) -> Codes:
    """Map a codes file written by Codes.save"""

def search_codes(
    index: VectorIndex,
    codes: Codes,
    queries: npt.ArrayLike,
    k: int = 1,
    nprobe: int = 1,
    rerank: Optional[int] = None,
    filter: Union[npt.NDArray[np.bool_], Iterable[int], None] = None,
    threads: Optional[int] = None,
) -> Any:
    """Search over codes, rescored exactly: [(id, dist)] for a 1-D query, (ids, dists) for 2-D"""

def search_codes_probed(
    index: VectorIndex,
    codes: Codes,
    queries: npt.ArrayLike,
    nprobes: npt.NDArray[np.integer],
    k: int = 1,
    rerank: Optional[int] = None,
    filter: Union[npt.NDArray[np.bool_], Iterable[int], None] = None,
    threads: Optional[int] = None,
) -> Tuple[npt.NDArray[np.int64], npt.NDArray[np.float32]]:
    """search_codes of a 2-D array, row r probing nprobes[r] lists; returns (ids, distances)"""

class Graph(metaclass=_Pybind11Type):
    """A proximity graph over an index's vectors: walked on codes, answered with exact distances"""

    def __init__(self, index: VectorIndex) -> None: ...
    def build(
        self,
        degree: int = 32,
        ef_construction: int = 200,
        metric: str = "eucl",
        seed: int = 0,
        bits: int = 4,
        threads: Optional[int] = None,
    ) -> None:
        """Build the graph over every vector of the index on every core"""
    def search(
        self,
        queries: npt.ArrayLike,
        k: int = 10,
        ef: int = 64,
        rerank: Optional[int] = None,
        filter: Union[npt.NDArray[np.bool_], Iterable[int], None] = None,
        threads: Optional[int] = None,
    ) -> Tuple[npt.NDArray[np.int64], npt.NDArray[np.float32]]:
        """Nearest neighbours of one query (1-D) or of each row (2-D); returns (ids, distances)"""
    def add(self, threads: Optional[int] = None) -> int:
        """Insert the vectors the index gained since the graph last saw it; returns how many"""
    def save(self, path: str) -> None:
        """Write the graph to a file"""
    def load(self, path: str) -> None:
        """Map a graph file made for this index"""
    @property
    def index(self) -> VectorIndex: ...
    @property
    def size(self) -> int: ...
    @property
    def metric(self) -> str: ...
    @property
    def degree(self) -> int: ...
    @property
    def bits(self) -> int: ...
    @property
    def nbytes(self) -> int: ...

class KMeansPart(metaclass=_Pybind11Type):
    """One holder's consecutive ids of a K-Means training, epoch by epoch"""

    def __init__(
        self,
        vectors: npt.ArrayLike,
        centroids: npt.ArrayLike,
        metric: str = "eucl",
        simd: bool = True,
        threads: Optional[int] = None,
    ) -> None: ...
    def assign(self, centroids: npt.ArrayLike) -> Dict[str, int]:
        """Assign every vector to this epoch's centroids; returns the epoch's distance counts"""
    def accumulate(
        self, sums: npt.NDArray[np.float32], counts: npt.NDArray[np.int64]
    ) -> None:
        """Add each cluster's vectors in id order to sums (float32, C x d) and counts (int64)"""
    @property
    def assignment(self) -> npt.NDArray[np.int32]: ...

class status_silenced(metaclass=_Pybind11Type):
    """A context manager: while it is active, the native status lines (std::cout) are dropped"""
    def __init__(self) -> None: ...
    def __enter__(self) -> status_silenced: ...
    def __exit__(self, *args: object) -> None: ...
