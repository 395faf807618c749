"""Small pieces that several modules, the tests, the benchmarks and the demo share: error text
on one line, the progress callback's type, the metric and timeout checks, Ray imported to bind
to loopback, the flush that puts the module's native status lines in order with Python's
output."""
from __future__ import annotations

import contextlib
import ctypes
import math
import numbers
import os
import sys
from typing import Any, Callable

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


def check_timeout(timeout: Any) -> float:
    """timeout as seconds: a finite real number > 0, else ValueError (one line). No wait can
    succeed within 0 s."""
    value = None
    if isinstance(timeout, numbers.Real) and not isinstance(timeout, bool):
        with contextlib.suppress(OverflowError):
            value = float(timeout)
    if value is None or not math.isfinite(value) or value <= 0:
        raise ValueError(f"Timeout must be a finite number of seconds > 0, not {timeout!r}.")
    return value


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
