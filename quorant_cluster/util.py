"""Small pieces that several modules, the tests, the benchmarks and the demo share: error text
on one line, the progress callback's type, the metric check, Ray imported to bind to loopback,
the flush that puts the module's native status lines in order with Python's output, and their
silencing."""
from __future__ import annotations

import contextlib
import ctypes
import os
import sys
import threading
from typing import Any, Callable, Iterator

# Called with the number of vectors handled since its last call.
Progress = Callable[[int], None]

METRICS = ("eucl", "cos")

_libc = ctypes.CDLL(None)

# What a plain install lacks for the commands and classes that run on Ray.
RAY_MISSING = ("Ray is not installed; serving and filing on Ray need the cluster extra: "
               "pip install 'quorant[cluster]' (from a checkout: pip install '.[cluster]').")


def one_line(e: BaseException, limit: int = 300) -> str:
    """The exception's text with every run of whitespace as one space, cut at limit characters
    (Ray's own messages can run long; the head says what happened)."""
    return " ".join(str(e).split())[:limit]


def check_metric(metric: Any) -> str:
    """metric when it is one of METRICS, else ValueError naming the choices (one line). The
    module itself takes every other string as Euclidean; the shard tools refuse a misspelling."""
    if not isinstance(metric, str) or metric not in METRICS:
        raise ValueError(f'Metric must be "eucl" or "cos", not {metric!r}.')
    return metric


def import_ray() -> Any:
    """Ray, imported so that a cluster it starts binds to 127.0.0.1: without the setting Ray
    binds to the machine's outward address even for a cluster on one host. The setting must
    precede the first `import ray` of the process."""
    os.environ.setdefault("RAY_ENABLE_WINDOWS_OR_OSX_CLUSTER", "0")
    try:
        import ray
    except ModuleNotFoundError as e:
        if e.name != "ray":
            raise
        raise ModuleNotFoundError(RAY_MISSING, name="ray") from None
    return ray


def flush_native_stdout() -> None:
    """The module writes its status lines through C++ std::cout, synchronised with C stdio and
    never flushed by the library: flush Python's and C's buffers so that everything written so
    far reaches file descriptor 1, in order, also when it is a pipe."""
    sys.stdout.flush()
    _libc.fflush(None)


_silence_lock = threading.Lock()
_silence_depth = 0
_saved_stdout = -1


@contextlib.contextmanager
def native_status_silenced() -> Iterator[None]:
    """The module's status lines during the package's own internal steps describe indexes the
    caller never sees (a sample, a shard, centroids): file descriptor 1 points at /dev/null for
    the block (and for whatever other threads write meanwhile), flushed on both sides. Blocks
    may nest and overlap across threads; the first in saves descriptor 1, the last out restores
    it."""
    global _silence_depth, _saved_stdout
    with _silence_lock:
        if _silence_depth == 0:
            flush_native_stdout()
            _saved_stdout = os.dup(1)
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, 1)
            os.close(devnull)
        _silence_depth += 1
    try:
        yield
    finally:
        with _silence_lock:
            _silence_depth -= 1
            if _silence_depth == 0:
                flush_native_stdout()
                os.dup2(_saved_stdout, 1)
                os.close(_saved_stdout)
                _saved_stdout = -1
