"""The module's status lines during the package's own internal steps: they describe indexes the
caller never sees (a sample, a shard, a file already gone), so the package silences them and
reports its own progress instead."""
from __future__ import annotations

import contextlib
import ctypes
import os
import sys
import threading
from typing import Iterator

_libc = ctypes.CDLL(None)
_lock = threading.Lock()
_depth = 0
_saved = -1


@contextlib.contextmanager
def native_status_silenced() -> Iterator[None]:
    """The module writes through C stdio to file descriptor 1, past sys.stdout: descriptor 1
    points at /dev/null for the block (and for what other threads write meanwhile), flushed on
    both sides. Blocks may nest and overlap across threads; the first in restores on last out."""
    global _depth, _saved
    with _lock:
        if _depth == 0:
            sys.stdout.flush()
            _libc.fflush(None)
            _saved = os.dup(1)
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, 1)
            os.close(devnull)
        _depth += 1
    try:
        yield
    finally:
        with _lock:
            _depth -= 1
            if _depth == 0:
                _libc.fflush(None)
                os.dup2(_saved, 1)
                os.close(_saved)
                _saved = -1
