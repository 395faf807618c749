"""Quorant: A high-performance vector database written in C++"""

# Type stubs for the extension module: the same names, parameters, defaults and types as the
# signatures the module shows. Parameters shown as `arg0` are positional-only. Installed both
# beside the module and as the stub-only package quorant-stubs, the place type checkers that
# follow PEP 561 look for an installed module's stubs.

from typing import List, Tuple, type_check_only

@type_check_only
class _Pybind11Type(type):
    """The metaclass the binding library gives VectorIndex (pybind11_builtins.pybind11_type)."""

class VectorIndex(metaclass=_Pybind11Type):
    def __init__(self) -> None: ...
    def add_vector(self, arg0: List[float], /) -> None:
        """Add a float vector to the index"""

    def load_fvecs(self, arg0: str, /) -> None:
        """Memory-map a .fvecs file"""

    def get_vector(self, arg0: int, /) -> List[float]:
        """Retrieve a vector by integer ID"""

    def build_index(self, num_clusters: int, epochs: int = 10, metric: str = "eucl") -> None:
        """Build IVF index via K-Means clustering."""

    def write_fvecs(self, arg0: str, /) -> None:
        """Export in-memory vectors to disk"""

    def save_index(self, arg0: str, /) -> None:
        """Save IVF index to .ivf file"""

    def load_index(self, arg0: str, /) -> None:
        """Load IVF index from .ivf file"""

    def set_simd(self, arg0: bool, /) -> None: ...
    def search(
        self, query: List[float], k: int = 1, nprobe: int = 1, metric: str = "eucl"
    ) -> List[Tuple[int, float]]: ...
